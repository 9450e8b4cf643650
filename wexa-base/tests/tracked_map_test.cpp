/*
 * Checks which keys a tracked map reports as changed after each kind of access, and how long those
 * marks last. The first test runs a table of accesses, each on a fresh map whose marks have been
 * aged away. The second follows marks through successive calls of age_marks. Both compare the
 * marks as one short string.
 */
#include "wexa-base/src/tracked_map.hpp"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wexa-base/src/json.hpp"

namespace {

using Tracked = wexa_base::TrackedMap<std::map<std::string, int>>;

// Gives "*" when the whole map counts as changed, else the marked keys joined by blanks, such as
// "a b". The first case must be asked for first, as it has no list of keys to show.
std::string marks(const Tracked& m) {
    if (m.all_marked()) return "*";
    std::string out;
    m.for_each_marked([&](const std::string& k) { out += (out.empty() ? "" : " ") + k; });
    return out;
}

// Every way to change an entry marks it, or marks all where it may touch several; reading marks
// nothing, also iterating a map that is not const.
TEST(TrackedMap, WhatEachAccessMarks) {
    struct Case {
        const char* what;
        std::function<void(Tracked&)> access;
        std::string marked;
    };
    const std::vector<Case> cases{
        {"reads",
         [](Tracked& m) {
             int sum = 0;
             for (const auto& [k, v] : m) sum += v;
             sum += static_cast<int>(m.contains("b") + m.count("c") + m.size());
             // Looked up through a const reference, because find on a map that is not const marks
             // the key.
             const Tracked& c = m;
             sum += c.find("a")->second;
             const std::map<std::string, int>& plain = m;
             sum += static_cast<int>(plain.size());
             EXPECT_GT(sum, 0);
         },
         ""},
        {"operator[]", [](Tracked& m) { m["z"] = 1; }, "z"},
        {"find, even when missing",
         [](Tracked& m) {
             // The iterator allows a write the map cannot see, so the lookup itself sets the mark,
             // even for "y", which has no entry.
             m.find("b")->second = 5;
             (void)m.find("y");
         },
         "b y"},
        {"at", [](Tracked& m) { m.at("a") = 3; }, "a"},
        {"erase by key and by place",
         [](Tracked& m) {
             m.erase("a");
             // The mark for "b" would be set by this find in any case, so the result shows only
             // that erasing by iterator adds no others.
             m.erase(m.find("b"));
         },
         "a b"},
        {"emplace, try_emplace, insert, insert_or_assign",
         [](Tracked& m) {
             m.emplace("e", 1);
             m.try_emplace("f", 1);
             m.insert(std::pair{std::string("g"), 1});
             m.insert_or_assign("a", 9);
         },
         "a e f g"},
        {"extract", [](Tracked& m) { (void)m.extract("b"); }, "b"},
        {"edit", [](Tracked& m) { m.edit()["x"] = 1; }, "*"},
        {"clear", [](Tracked& m) { m.clear(); }, "*"},
        {"assignment",
         [](Tracked& m) {
             m = std::map<std::string, int>{{"q", 1}};
         },
         "*"},
        {"assignment of another", [](Tracked& m) { m = Tracked(); }, "*"},
        {"read whole",
         [](Tracked& m) {
             auto v = wexa_base::json::parse(R"({"r":1})");
             ASSERT_TRUE(v);
             // Reading replaces the content, so all is marked; the later at("r") adds nothing
             // visible to that.
             ASSERT_TRUE(wexa_base::json::Codec<Tracked>::read(*v, m));
             EXPECT_EQ(m.at("r"), 1);
         },
         "*"},
    };
    for (const auto& c : cases) {
        Tracked m = std::map<std::string, int>{{"a", 1}, {"b", 2}, {"c", 3}};
        EXPECT_EQ(marks(m), "*") << "a map taken whole";
        // A map built from a whole container starts fully marked, and it takes two ageings to
        // reach a state without marks.
        m.age_marks();
        m.age_marks();
        ASSERT_EQ(marks(m), "");
        c.access(m);
        EXPECT_EQ(marks(m), c.marked) << c.what;
    }
}

// Marks last through one ageing, in key order with those made since, and go at the second.
TEST(TrackedMap, MarksAgeOnceBeforeTheyGo) {
    Tracked m;
    m["b"] = 1;
    m["d"] = 1;
    m.age_marks();
    // Now "b" and "d" are one ageing old, while "a", "d" and "e" are new. The next ageing drops
    // "b" but keeps "d", which was marked again.
    m["a"] = 1;
    m["d"] = 2;
    m["e"] = 1;
    EXPECT_EQ(marks(m), "a b d e");
    m.age_marks();
    EXPECT_EQ(marks(m), "a d e");
    // The map handed out could be changed later through what it gave; a map replaced whole could not.
    m.edit();
    m.age_marks();
    EXPECT_EQ(marks(m), "*");
    m.age_marks();
    EXPECT_EQ(marks(m), "");
    m = std::map<std::string, int>{{"f", 1}};
    // Hidden behind "*" for now, but kept on its own: after one ageing the mark for the whole map
    // is gone and "g" remains.
    m["g"] = 1;
    EXPECT_EQ(marks(m), "*");
    m.age_marks();
    EXPECT_EQ(marks(m), "g");
}

}  // namespace
