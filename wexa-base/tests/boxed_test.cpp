// A boxed member holds, compares, writes and reads as the std::optional it stands for.
#include "wexa-base/src/boxed.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wexa-base/src/json_boxed.hpp"

namespace json = wexa_base::json;
using wexa_base::Boxed;

namespace {

// One record shape over either kind of optional, so a Boxed and a std::optional version can be
// read from the same text and set side by side. The members differ in how they are read and left
// out: soft is lenient and dropped when absent, while note is written even when empty, as null.
template <template <class> class Opt>
struct Rec {
    std::string id;
    Opt<std::vector<std::string>> strict;
    Opt<std::vector<std::string>> soft;
    Opt<std::string> note;
    static constexpr auto json_fields() {
        return std::tuple{json::required("id", &Rec::id), json::optional("strict", &Rec::strict),
                          json::lenient("soft", &Rec::soft, json::Omit::if_absent),
                          json::optional("note", &Rec::note, json::Omit::never)};
    }
    bool operator==(const Rec&) const = default;
};
template <class T>
using Std = std::optional<T>;

}  // namespace

TEST(Boxed, CopiesItsValueAndComparesAsAnOptional) {
    Boxed<std::string> none;
    Boxed<std::string> a = "x";
    EXPECT_FALSE(none.has_value());
    EXPECT_EQ(none, std::nullopt);
    EXPECT_EQ(a, "x");
    EXPECT_EQ(a, std::string_view("x"));
    EXPECT_NE(none, "x");
    EXPECT_EQ(a, std::optional<std::string>("x"));
    EXPECT_NE(a, std::optional<std::string>());
    EXPECT_EQ(none, std::optional<std::string>());

    Boxed<std::string> b = a;
    ASSERT_TRUE(b);
    // The copy holds its own value at its own address, so writing "y" through b must leave a at
    // "x".
    EXPECT_NE(&*a, &*b);
    *b = "y";
    EXPECT_EQ(*a, "x");
    EXPECT_NE(a, b);
    b = a;
    EXPECT_EQ(a, b);
    b = std::optional<std::string>();
    EXPECT_FALSE(b);
    b = {};
    EXPECT_FALSE(b);

    std::optional<std::string> out = a;
    EXPECT_EQ(out, "x");
    EXPECT_EQ(a.value_or("z"), "x");
    EXPECT_EQ(none.value_or("z"), "z");
    EXPECT_THROW((void)none.value(), std::bad_optional_access);
    // The value must survive a move. Nothing reads a after this line, so its state there is not
    // pinned down.
    Boxed<std::string> moved = std::move(a);
    EXPECT_EQ(moved, "x");
}

TEST(Boxed, WritesAndReadsAsTheOptional) {
    const std::string texts[] = {
        R"({"id":"a","note":null})",
        R"({"id":"a","strict":["s","t"],"soft":["u"],"note":"n"})",
        R"({"id":"a","strict":null,"soft":null})",
        R"({"id":"a","soft":["u",1]})",
        R"({"id":"a","soft":7,"note":"\u00e9"})",
        R"({"id":"a","strict":[1]})",
        R"({"id":"a","note":5})",
        R"(["a",["p"]])",
    };
    // The std::optional record sets the expected answer for each text. When it fails to read, the
    // boxed one must fail with the same error text, and the loop moves on because neither result
    // then holds a record to compare.
    for (const auto& text : texts) {
        auto plain = json::read<Rec<Std>>(text);
        auto boxed = json::read<Rec<Boxed>>(text);
        ASSERT_EQ(boxed.ok(), plain.ok()) << text;
        if (!plain) {
            EXPECT_EQ(boxed.error(), plain.error()) << text;
            continue;
        }
        EXPECT_EQ(json::write(*boxed), json::write(*plain)) << text;
        EXPECT_EQ(boxed->soft, plain->soft) << text;
        // read_tree goes through the value tree whatever the text, so the strict member is checked
        // on that path as well as through read.
        EXPECT_EQ(json::read_tree<Rec<Boxed>>(text)->strict, plain->strict) << text;
    }
}
