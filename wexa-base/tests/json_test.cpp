/*
 * Pins down the JSON reader and writer through small records whose json_fields tables say how each
 * member is read and when it is left out. Tables of texts settle what is accepted, and other tests
 * look at the values, the error texts, the exact bytes written and the trip there and back. The
 * later tests add enums and tagged unions. The last one compares records whose tables are defined
 * out of line with inline twins, text by text, so each pair must keep the same members and tags.
 */
#include "wexa-base/src/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace json = wexa_base::json;
using json::Value;

namespace {

// Also the inline twin of ool::Item further down. The last test compares their output and error
// texts, so a change to this table must be made there too.
struct Inner {
    std::string k;
    std::uint32_t n = 0;
    static constexpr auto json_fields() {
        return std::tuple{json::required("k", &Inner::k), json::defaulted("n", &Inner::n)};
    }
    bool operator==(const Inner&) const = default;
};

struct Sample {
    std::string id;
    std::uint64_t big = 0;
    std::uint8_t small = 0;
    std::int64_t delta = 0;
    std::optional<std::string> note;
    std::vector<std::string> tags;
    std::optional<Inner> inner;
    wexa_base::Bytes blob;
    Value extra;
    std::map<std::string, std::uint32_t> counts;
    std::optional<std::uint64_t> until;
    // The order here is also the order of the positional form, where ["a",1] sets id and big.
    // Moving an entry changes what such arrays mean and the order in which members are written.
    static constexpr auto json_fields() {
        return std::tuple{json::required("id", &Sample::id),
                          json::required("big", &Sample::big),
                          json::defaulted("small", &Sample::small),
                          json::defaulted("delta", &Sample::delta),
                          json::optional("note", &Sample::note),
                          json::lenient("tags", &Sample::tags, json::Omit::if_empty),
                          json::optional("inner", &Sample::inner),
                          json::defaulted<json::B64>("blob", &Sample::blob, json::Omit::if_empty),
                          json::defaulted("extra", &Sample::extra),
                          json::defaulted("counts", &Sample::counts, json::Omit::if_empty),
                          json::optional("until", &Sample::until, json::Omit::never)};
    }
    bool operator==(const Sample&) const = default;
};

// Turns the positional form off, so {"a":1} reads and [1] is refused.
struct Strict {
    std::uint32_t a = 0;
    static constexpr bool json_array_form = false;
    static constexpr auto json_fields() { return std::tuple{json::required("a", &Strict::a)}; }
};

// Puts the inner text inside that many arrays: nest(2) gives [[0]]. The scalar in the middle adds
// no level.
std::string nest(std::size_t levels, std::string_view inner = "0") {
    return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

}  // namespace

TEST(JsonReader, CaseTable) {
    struct Case {
        std::string name;
        std::string text;
        bool ok;
    };
    // The two required members without their braces, so that a case can add more members after
    // them.
    const std::string base = R"("id":"a","big":1)";
    // An integer member needs integer text, so 3.0 and 3e0 are refused although their value is
    // whole. A declared key may come once, even if it is optional or lenient, while an undeclared
    // one may repeat. The positional form may stop early once the required members are given:
    // ["a",1] reads and ["a"] does not. There are eleven members, so a twelfth element is refused.
    const Case cases[] = {
        {"minimal", "{" + base + "}", true},
        {"white space around", " \t\r\n{ \"big\" : 1 , \"id\" : \"a\" }\n ", true},
        {"trailing object", "{" + base + "}{}", false},
        {"trailing garbage", "{" + base + "} x", false},
        {"empty text", "", false},
        {"white space only", "  ", false},
        {"bom", "\xEF\xBB\xBF{" + base + "}", false},
        {"declared key twice", "{" + base + R"(,"id":"a"})", false},
        {"optional key twice", "{" + base + R"(,"note":null,"note":null})", false},
        {"lenient key twice", "{" + base + R"(,"tags":5,"tags":5})", false},
        {"unknown key twice", "{" + base + R"(,"zz":1,"zz":{"a":[1,{"b":null}]}})", true},
        {"missing required", R"({"id":"a"})", false},
        {"u64 max", R"({"id":"a","big":18446744073709551615})", true},
        {"u64 above max", R"({"id":"a","big":18446744073709551616})", false},
        {"u64 negative", R"({"id":"a","big":-1})", false},
        {"u64 fraction", R"({"id":"a","big":3.0})", false},
        {"u64 exponent", R"({"id":"a","big":3e0})", false},
        {"u64 as string", R"({"id":"a","big":"3"})", false},
        {"u64 null", R"({"id":"a","big":null})", false},
        {"u8 255", "{" + base + R"(,"small":255})", true},
        {"u8 256", "{" + base + R"(,"small":256})", false},
        {"i64 min", "{" + base + R"(,"delta":-9223372036854775808})", true},
        {"i64 below min", "{" + base + R"(,"delta":-9223372036854775809})", false},
        {"i64 above max", "{" + base + R"(,"delta":9223372036854775808})", false},
        {"u32 in map above max", "{" + base + R"(,"counts":{"x":4294967296}})", false},
        {"defaulted null", "{" + base + R"(,"small":null})", false},
        {"string as number", R"({"id":5,"big":1})", false},
        {"float overflow in unknown key", "{" + base + R"(,"zz":1e400})", false},
        {"float overflow in value", "{" + base + R"(,"extra":[-1e400]})", false},
        {"big integer as generic value", "{" + base + R"(,"extra":18446744073709552000})", true},
        {"lone high surrogate", R"({"id":"\ud800","big":1})", false},
        {"lone low surrogate", R"({"id":"\udc00x","big":1})", false},
        {"surrogate pair", R"({"id":"\ud83d\ude00","big":1})", true},
        {"invalid utf-8 in string", "{\"id\":\"\xC3\x28\",\"big\":1}", false},
        {"overlong utf-8", "{\"id\":\"\xC0\xAF\",\"big\":1}", false},
        {"invalid utf-8 in key", "{" + base + ",\"\xFF\":1}", false},
        {"depth 127", "{" + base + R"(,"extra":)" + nest(126) + "}", true},
        {"depth 128", "{" + base + R"(,"extra":)" + nest(127) + "}", false},
        {"depth 128 under unknown key", "{" + base + R"(,"zz":)" + nest(127) + "}", false},
        {"array form", R"(["a",1])", true},
        {"array form all members", R"(["a",1,2,-3,"n",["t"],{"k":"x"},"AQI=",{"z":1},{"c":1},null])", true},
        {"array form too long", R"(["a",1,2,-3,"n",["t"],{"k":"x"},"AQI=",{"z":1},{"c":1},null,0])", false},
        {"array form too short", R"(["a"])", false},
        {"scalar", R"("a")", false},
        {"nested record bad", "{" + base + R"(,"inner":{"n":1}})", false},
        {"nested record array form", "{" + base + R"(,"inner":["x",2]})", true},
        {"base64 unpadded", "{" + base + R"(,"blob":"AQI"})", false},
        {"lenient wrong type", "{" + base + R"(,"tags":["a",1]})", true},
        {"comment", "{" + base + "/* c */}", false},
    };
    for (const auto& c : cases) {
        auto r = json::read<Sample>(c.text);
        EXPECT_EQ(r.ok(), c.ok) << c.name << (r.ok() ? std::string() : ": " + r.error());
    }
}

TEST(JsonReader, ValuesOfTheWaysOfReading) {
    // Keys may come in any order. An explicit null and an absent member both leave an optional
    // empty, and the generic extra, absent here, stays null.
    auto r = json::read<Sample>(
        R"({"big":18446744073709551615,"id":"a","tags":["x",2],"note":null,"until":null})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->big, 18446744073709551615u);
    EXPECT_TRUE(r->tags.empty());  // one bad element empties the lenient list
    EXPECT_FALSE(r->note);
    EXPECT_FALSE(r->until);
    EXPECT_TRUE(r->extra.is_null());

    // The positional form with every member filled in. The base64 text "AQI=" decodes to the bytes
    // 1 and 2, and the nested record without n gets 0 for it.
    auto full = json::read<Sample>(R"(["a",1,2,-3,"n",["t"],{"k":"x"},"AQI=",{"z":1},{"c":1,"c":2},7])");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->note, "n");
    EXPECT_EQ(full->inner, (Inner{"x", 0}));
    EXPECT_EQ(full->blob, (wexa_base::Bytes{1, 2}));
    EXPECT_EQ(full->counts.at("c"), 2u);  // a later map duplicate wins
    EXPECT_EQ(full->until, 7u);

    EXPECT_FALSE(json::read<Strict>("[1]"));
    EXPECT_TRUE(json::read<Strict>(R"({"a":1})"));
}

TEST(JsonReader, ErrorsNameTheKey) {
    // The negative n is refused two levels down, and the message has to name both the outer key
    // and the inner one so that the place can be found.
    auto r = json::read<Sample>(R"({"id":"a","big":1,"inner":{"k":"x","n":-1}})");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("\"inner\""), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("\"n\""), std::string::npos) << r.error();
    auto d = json::read<Sample>(R"({"id":"a","id":"b","big":1})");
    ASSERT_FALSE(d);
    EXPECT_NE(d.error().find("duplicate field `id`"), std::string::npos) << d.error();
}

TEST(JsonReader, GenericValueKeepsDuplicatesKindsAndText) {
    auto v = json::parse(R"({"b":1,"a":-2,"b":3.50,"c":18446744073709552000})");
    ASSERT_TRUE(v) << v.error();
    // The parsed object keeps all four entries in the order of the text, both b entries included.
    // Only looking up a key or writing the value settles on the later one, whose text 3.50 keeps
    // its final zero.
    ASSERT_EQ(v->as_object().size(), 4u);
    EXPECT_EQ(v->as_object()[0].key, "b");
    EXPECT_EQ(v->as_object()[1].value.as_number().kind, json::Number::Kind::negative_int);
    EXPECT_EQ(v->find("b")->as_number().text, "3.50");
    // Written as a value tree: sorted keys, a later duplicate wins, number text kept.
    EXPECT_EQ(json::write(*v), R"({"a":-2,"b":3.50,"c":18446744073709552000})");
    // Sorting reaches every level, including an object that stands inside an array.
    EXPECT_EQ(json::write(*json::parse(R"({"z":{"y":1,"x":[{"b":0,"a":0}]},"a":null})")),
              R"({"a":null,"z":{"x":[{"a":0,"b":0}],"y":1}})");
}

TEST(JsonReader, DepthIsAParameter) {
    // The limit is the number of levels allowed: four nested arrays pass a limit of 4 and five do
    // not. Without the argument 127 levels pass and 128 are refused.
    EXPECT_TRUE(json::parse(nest(4), 4));
    EXPECT_FALSE(json::parse(nest(5), 4));
    EXPECT_TRUE(json::parse(nest(127)));
    EXPECT_FALSE(json::parse(nest(128)));
}

TEST(JsonWriter, CompactFormAndEscaping) {
    std::string s = "q\" b\\ /\x01\x1f\b\t\n\f\r\x7f é 😀";
    EXPECT_EQ(json::write(s), "\"q\\\" b\\\\ /\\u0001\\u001f\\b\\t\\n\\f\\r\x7f é 😀\"");
    // Invalid UTF-8 never reaches the text.
    EXPECT_EQ(json::write(std::string("a\xFF"
                                      "b\xE2\x82")),
              "\"a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\"");
    // The three bytes of an encoded surrogate become three replacement characters, one for each
    // byte, while the cut-off sequence E2 82 above becomes a single one.
    EXPECT_EQ(json::write(std::string("\xED\xA0\x80")), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");

    // Shows what is left out: the empty note, inner, tags, blob and counts. Zero is still written
    // for small and delta, and null for extra. The empty until is written as null too, because of
    // Omit::never.
    Sample rec{.id = "a", .big = 1};
    EXPECT_EQ(json::write(rec), R"({"id":"a","big":1,"small":0,"delta":0,"extra":null,"until":null})");
}

TEST(JsonRoundTrip, RecordsReadBackEqual) {
    // Holds values at the edge of each type, and members that are present but empty or zero, such
    // as note and until, which must not come back as absent. The smallest i64 is written as a
    // subtraction because 9223372036854775808 does not fit in a signed 64-bit literal.
    Sample edge{.id = "x\"\\/\x01é",
                .big = 18446744073709551615u,
                .small = 255,
                .delta = -9223372036854775807 - 1,
                .note = "",
                .tags = {"a", ""},
                .inner = Inner{"k", 4294967295u},
                .blob = {0, 255, 7},
                .extra = *json::parse(R"({"z":[1,-1,2.5,true,null,"s"],"a":{}})"),
                .counts = {{"", 0}, {"b", 4294967295u}},
                .until = 0};
    for (const Sample& rec : {Sample{}, Sample{.id = "a"}, edge}) {
        auto text = json::write(rec);
        auto back = json::read<Sample>(text);
        ASSERT_TRUE(back) << text << ": " << back.error();
        EXPECT_EQ(*back, rec) << text;
        // Writing the record that was read must give the same bytes again, so the written form is
        // stable. The next check makes the same trip through a value tree, without any text.
        EXPECT_EQ(json::write(*back), text);
        EXPECT_EQ(json::from_value<Sample>(json::to_value(rec)).value_or(Sample{}), rec);
    }
}

TEST(JsonLenient, FallsBackToTheTypeDefault) {
    // 4294967296 is one above the largest u32 and gives 0, while 4294967295 is kept. Strings are
    // not converted to numbers or bools. One bad member, as in {"k":1}, resets the whole record.
    EXPECT_EQ(json::lenient<std::uint32_t>(*json::parse("4294967296")), 0u);
    EXPECT_EQ(json::lenient<std::uint32_t>(*json::parse("4294967295")), 4294967295u);
    EXPECT_EQ(json::lenient<std::uint32_t>(*json::parse("\"3\"")), 0u);
    EXPECT_EQ(json::lenient<std::optional<std::string>>(*json::parse("7")), std::nullopt);
    EXPECT_EQ(json::lenient<bool>(*json::parse("\"true\"")), false);
    EXPECT_EQ(json::lenient<Inner>(*json::parse(R"({"k":1})")), Inner{});
}

namespace {

enum class Color : std::uint8_t { red, green };

// The tag is the name by which a union picks this alternative. NullOr lets gloss be given as null,
// which reads as false, and Omit::if_default leaves it out when it is false.
struct Paint {
    static constexpr std::string_view json_tag = "paint";
    Color color = Color::green;
    bool gloss = false;
    static constexpr auto json_fields() {
        return std::tuple{json::lenient("color", &Paint::color),
                          json::defaulted<json::NullOr<>>("gloss", &Paint::gloss, json::Omit::if_default)};
    }
    bool operator==(const Paint&) const = default;
};

struct Wipe {
    static constexpr std::string_view json_tag = "wipe";
    std::uint8_t v = 0;
    static constexpr auto json_fields() { return std::tuple{json::required("v", &Wipe::v)}; }
    bool operator==(const Wipe&) const = default;
};

// The alternative is named under the key op, next to that alternative's own members and not around
// them. The tag must match exactly one alternative's json_tag.
struct Step {
    static constexpr std::string_view json_tag_key = "op";
    std::variant<Paint, Wipe> value;
    bool operator==(const Step&) const = default;
};

}  // namespace

template <>
struct wexa_base::json::EnumTags<Color> {
    static constexpr std::array<std::pair<Color, std::string_view>, 2> tags{
        {{Color::red, "red"}, {Color::green, "green"}}};
    // Not the enum's zero value, which is red. A lenient read that gives green therefore comes
    // from this line and not from plain zero initialisation.
    static constexpr Color fallback = Color::green;
};

TEST(JsonTaggedUnion, TagAnywhereOnceAndPositionalForm) {
    // The tag is written first, though the reader takes it at any place.
    EXPECT_EQ(json::write(Step{Wipe{3}}), R"({"op":"wipe","v":3})");
    EXPECT_EQ(json::write(Step{Paint{Color::red, true}}), R"({"op":"paint","color":"red","gloss":true})");
    // The tag is matched by case and must be a string given exactly once. In the positional form
    // it comes first and the alternative's members follow in their declared order, so ["wipe",3]
    // reads. ["wipe"] lacks the required v, and [3] has a number where the tag belongs.
    const std::pair<const char*, bool> cases[] = {
        {R"({"v":3,"op":"wipe"})", true},
        {R"({"op":"wipe","v":3,"op":"wipe"})", false},
        {R"({"op":"Wipe","v":3})", false},
        {R"({"op":5,"v":3})", false},
        {R"({"v":3})", false},
        {R"(["wipe",3])", true},
        {R"(["wipe"])", false},
        {R"([3])", false},
        {R"({"op":"wipe","v":3,"v":3})", false},
        {R"({"op":"wipe","v":3,"zz":1,"zz":2})", true},
    };
    for (auto [text, ok] : cases) EXPECT_EQ(json::read<Step>(text).ok(), ok) << text;
    EXPECT_EQ(*json::read<Step>(R"(["wipe",3])"), (Step{Wipe{3}}));
}

TEST(JsonTaggedUnion, EnumTagsNullObjectFormAndNullOr) {
    // Returns the Paint by value, since the result of read is a temporary that is gone when the
    // statement ends. A text that fails to read or names another alternative is a test failure,
    // not a default.
    auto paint = [](const char* text) { return std::get<Paint>(json::read<Step>(text).value().value); };
    // An enum value may also be given as an object with its tag as the key and null as the value.
    // The checks below refuse two tags in one object, and a value other than null.
    EXPECT_EQ(paint(R"({"op":"paint","color":{"red":null}})").color, Color::red);
    EXPECT_EQ(paint(R"({"op":"paint","color":"RED"})").color, Color::green);  // lenient: the fallback
    EXPECT_EQ(paint(R"({"op":"paint","color":"red","gloss":null})"), (Paint{Color::red, false}));
    EXPECT_FALSE(json::read<Step>(R"({"op":"paint","gloss":1})"));
    EXPECT_FALSE(json::read<Color>(R"({"red":null,"green":null})"));
    EXPECT_FALSE(json::read<Color>(R"({"red":0})"));
}

// Records declared out of line read and write as the same records with their tables inline, nested in inline
// records, as union alternatives and as lenient members.
namespace ool {

// Has the same members as Inner, but its json_fields is only declared here and gets its body
// further down.
struct Item {
    std::string k;
    std::uint32_t n = 0;
    WEXA_JSON_OUT_OF_LINE(Item);
    bool operator==(const Item&) const = default;
};

// An inline table over out-of-line records, held in a vector, in an optional and as a lenient
// member.
struct Holder {
    std::vector<Item> items;
    std::optional<Item> one;
    Item loose;
    static constexpr auto json_fields() {
        return std::tuple{json::defaulted("items", &Holder::items), json::optional("one", &Holder::one),
                          json::lenient("loose", &Holder::loose)};
    }
    bool operator==(const Holder&) const = default;
};

struct Wipe {
    static constexpr std::string_view json_tag = "wipe";
    std::uint8_t v = 0;
    WEXA_JSON_OUT_OF_LINE(Wipe);
    bool operator==(const Wipe&) const = default;
};

// Mixes an inline alternative, Paint, with an out-of-line one. It keeps the tag key and tags of
// the inline Step, so both can be given the same texts.
struct Step {
    static constexpr std::string_view json_tag_key = "op";
    std::variant<Paint, Wipe> value;
    WEXA_JSON_OUT_OF_LINE_UNION(Step);
    bool operator==(const Step&) const = default;
};

}  // namespace ool

// The return type is deduced, so the body has to be seen before anything calls the function. That
// is why each table comes before its WEXA_JSON_DEFINE line.
constexpr auto ool::Item::json_fields() {
    return std::tuple{json::required("k", &Item::k), json::defaulted("n", &Item::n)};
}
WEXA_JSON_DEFINE(ool::Item);
constexpr auto ool::Wipe::json_fields() {
    return std::tuple{json::required("v", &Wipe::v)};
}
WEXA_JSON_DEFINE(ool::Wipe);
// Stands after the tables of both alternatives, which the union needs to read and write them.
WEXA_JSON_DEFINE_UNION(ool::Step);

TEST(JsonOutOfLine, ReadsAndWritesAsTheInlineTable) {
    // Texts that read and texts that fail: both forms, a missing or repeated required key, an
    // undeclared key, one element too many, a wrong type and a bare null.
    const char* items[] = {R"({"k":"a","n":2})", R"(["a",2])",           R"(["a"])",
                           R"({"n":2})",         R"({"k":"a","k":"b"})", R"({"k":"a","zz":[1,{"x":2}]})",
                           R"(["a",2,3])",       R"({"k":1})",           "null"};
    for (const char* text : items) {
        auto a = json::read<Inner>(text);
        auto b = json::read<ool::Item>(text);
        ASSERT_EQ(a.ok(), b.ok()) << text;
        if (a.ok()) {
            EXPECT_EQ(json::write(*a), json::write(*b)) << text;
        } else {
            // A refused text must give the same message from both records, so the error may not
            // depend on where the table is defined.
            EXPECT_EQ(a.error(), b.error()) << text;
        }
    }
    // The vector takes the object and the positional form side by side. The loose member has a
    // number for k, so it falls back to an empty Item, which is written out as k "" and n 0.
    auto h = json::read<ool::Holder>(R"({"items":[{"k":"x"},["y",3]],"one":{"k":"z"},"loose":{"k":5}})");
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(json::write(*h),
              R"({"items":[{"k":"x","n":0},{"k":"y","n":3}],"one":{"k":"z","n":0},"loose":{"k":"","n":0}})");
    // The value-tree path (a duplicate key inside the lenient member sends the scanner there) agrees.
    EXPECT_EQ(*json::read<ool::Holder>(R"({"items":[],"loose":{"k":"a","k":"b"}})"),
              (ool::Holder{{}, {}, {"b", 0}}));

    // The same comparison for the union: the tag last, given twice or in the wrong case, and the
    // positional form with and without its required member. One text picks the inline alternative
    // and the rest name the out-of-line one.
    const char* steps[] = {R"({"v":3,"op":"wipe"})",
                           R"({"op":"wipe","v":3,"op":"wipe"})",
                           R"(["wipe",3])",
                           R"(["wipe"])",
                           R"({"op":"paint","color":"red"})",
                           R"({"op":"Wipe","v":3})"};
    for (const char* text : steps) {
        auto a = json::read<Step>(text);
        auto b = json::read<ool::Step>(text);
        ASSERT_EQ(a.ok(), b.ok()) << text;
        if (a.ok()) {
            EXPECT_EQ(json::write(*a), json::write(*b)) << text;
        } else {
            EXPECT_EQ(a.error(), b.error()) << text;
        }
    }
    // An out-of-line union must also be written correctly as the element of a list, with its tag
    // first.
    EXPECT_EQ(json::write(std::vector<ool::Step>{{ool::Wipe{1}}}), R"([{"op":"wipe","v":1}])");
}
