// A sparse member holds, changes, compares, writes and reads as the container it stands for, and is
// a pointer wide while empty.
#include "wexa-base/src/sparse.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "wexa-base/src/json_sparse.hpp"

namespace json = wexa_base::json;
using wexa_base::Sparse;

namespace {

// One record definition for both kinds of member: Box is Sparse or the plain container, so any
// difference in the written text comes from the member type alone.
template <template <class> class Box>
struct SparseRec {
    std::string id;
    Box<std::map<std::string, std::uint64_t>> seen;
    Box<std::vector<std::string>> tags;
    static constexpr auto json_fields() {
        return std::tuple{json::required("id", &SparseRec::id),
                          json::lenient("seen", &SparseRec::seen, json::Omit::if_empty),
                          json::lenient("tags", &SparseRec::tags, json::Omit::if_empty)};
    }
    bool operator==(const SparseRec&) const = default;
};
// Box needs a template, so this alias hands back the container itself.
template <class C>
using Plain = C;

}  // namespace

TEST(Sparse, ChangesAndComparesAsItsContainer) {
    static_assert(sizeof(Sparse<std::map<std::string, int>>) == sizeof(void*));
    Sparse<std::map<std::string, int>> m;
    // Lookups are tried through a const reference too, since const and non-const access may take
    // different paths while nothing is stored.
    const auto& empty = m;
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(m.size(), 0u);
    EXPECT_EQ(m.find("a"), m.end());
    EXPECT_EQ(empty.find("a"), empty.end());
    EXPECT_FALSE(m.contains("a"));
    EXPECT_EQ(m.erase("a"), 0u);
    // The body must not run at all; any entry seen is reported as a failure.
    for (auto& [k, v] : m) ADD_FAILURE() << k << v;
    EXPECT_EQ(m, (std::map<std::string, int>{}));

    m["a"] = 1;
    m.emplace("b", 2);
    // Replaces the value 1 set above, whereas emplace added a new key.
    m.insert_or_assign("a", 3);
    EXPECT_EQ(m, (std::map<std::string, int>{{"a", 3}, {"b", 2}}));
    EXPECT_EQ(m.at("b"), 2);
    // A copy has its own container: adding "c" to it leaves m at two entries, and erasing it makes
    // them equal again.
    auto copy = m;
    copy["c"] = 4;
    EXPECT_EQ(m.size(), 2u);
    EXPECT_NE(copy, m);
    EXPECT_EQ(copy.erase("c"), 1u);
    EXPECT_EQ(copy, m);
    m.erase(m.find("a"));
    EXPECT_EQ(m.count("a"), 0u);
    m = {};
    EXPECT_TRUE(m.empty());

    Sparse<std::vector<std::string>> v;
    v.push_back("x");
    v.emplace_back("y");
    EXPECT_EQ(v.front(), "x");
    EXPECT_EQ(v.back(), "y");
    EXPECT_EQ(v[1], "y");
    const std::vector<std::string>& read = v;
    EXPECT_EQ(read, (std::vector<std::string>{"x", "y"}));
    // Assigning an empty container must make the member empty again, not keep the old items.
    v = std::vector<std::string>{};
    EXPECT_TRUE(v.empty());
}

// Written and read byte for byte as the plain containers are, empty ones left out.
TEST(Sparse, WritesAndReadsAsItsContainer) {
    SparseRec<Sparse> s;
    s.id = "r";
    SparseRec<Plain> p;
    p.id = "r";
    // With both containers empty, the two members are omitted from either text.
    EXPECT_EQ(json::write(s), json::write(p));
    s.seen["d"] = 7;
    s.tags.push_back("t");
    p.seen["d"] = 7;
    p.tags.push_back("t");
    const std::string text = json::write(p);
    EXPECT_EQ(json::write(s), text);
    auto back = json::read<SparseRec<Sparse>>(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, s);
    // Both lenient members hold values of the wrong type, a string for a number and a number for a
    // string. The read still succeeds and leaves them empty.
    auto bad = json::read<SparseRec<Sparse>>(R"({"id":"r","seen":{"d":"x"},"tags":[1]})");
    ASSERT_TRUE(bad);
    EXPECT_TRUE(bad->seen.empty());
    EXPECT_TRUE(bad->tags.empty());
}
