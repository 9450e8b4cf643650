// The scanner that read<T> tries first must agree with the value-tree path on everything it accepts, and
// the writer must keep its exact bytes.
#include "wexa-base/src/json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

namespace json = wexa_base::json;
using json::Value;

namespace {

enum class Tone : std::uint8_t { low, high };

// The required k lets this record fail to read: {"n":1} is refused, which the lenient members that
// hold a Leaf need for their bad cases.
struct Leaf {
    std::string k;
    std::uint32_t n = 0;
    static constexpr auto json_fields() {
        return std::tuple{json::required("k", &Leaf::k), json::defaulted("n", &Leaf::n)};
    }
    bool operator==(const Leaf&) const = default;
};

// Every member is lenient, so a value of the wrong type empties or resets that member and the
// record still reads. Broken JSON inside one still fails the whole text.
struct Soft {
    std::vector<std::string> list;
    std::map<std::string, Leaf> leaves;
    std::optional<std::uint64_t> at;
    Tone tone = Tone::low;
    static constexpr auto json_fields() {
        return std::tuple{json::lenient("list", &Soft::list), json::lenient("leaves", &Soft::leaves),
                          json::lenient("at", &Soft::at), json::lenient("tone", &Soft::tone)};
    }
    bool operator==(const Soft&) const = default;
};

// Gathers the member types and ways of reading that the scanner and the tree path must agree on.
// Only id is required, so the short texts below can leave out the rest. The equality operator is
// what expect_same compares the two results with, so a new member is checked without further work.
struct Doc {
    std::string id;
    std::uint64_t big = 0;
    std::int64_t delta = 0;
    std::int8_t tiny = 0;
    bool flag = false;
    std::optional<std::string> note;
    std::vector<Leaf> leaves;
    std::map<std::string, std::uint64_t> counts;
    std::set<std::string> tags;
    std::pair<std::string, std::uint32_t> pair;
    wexa_base::Bytes blob;
    Value extra;
    double ratio = 0;
    Tone tone = Tone::low;
    Soft soft;
    std::optional<Leaf> leaf;
    std::uint32_t replies = 0;
    static constexpr auto json_fields() {
        using json::defaulted;
        using json::lenient;
        using D = Doc;
        return std::tuple{json::required("id", &D::id),
                          defaulted("big", &D::big),
                          defaulted("delta", &D::delta),
                          defaulted("tiny", &D::tiny),
                          defaulted<json::NullOr<>>("flag", &D::flag),
                          json::optional("note", &D::note),
                          defaulted("leaves", &D::leaves),
                          defaulted("counts", &D::counts),
                          defaulted("tags", &D::tags),
                          defaulted("pair", &D::pair),
                          defaulted<json::B64>("blob", &D::blob),
                          defaulted("extra", &D::extra),
                          defaulted("ratio", &D::ratio),
                          defaulted("tone", &D::tone),
                          lenient("soft", &D::soft),
                          lenient("leaf", &D::leaf),
                          lenient("replies", &D::replies)};
    }
    bool operator==(const Doc&) const = default;
};

// The string writer as it was first written, byte by byte.
std::string reference_string(std::string_view s) {
    static constexpr char digits[] = "0123456789abcdef";
    // Repairs invalid UTF-8 before escaping, so the loop below copies only valid sequences.
    std::string fixed = json::to_valid_utf8(s);
    std::string out = "\"";
    for (char ch : fixed) {
        // Plain char may be signed. Without the cast a byte of 0x80 or more could be negative,
        // fall under 0x20 and be escaped as a control character.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += digits[c >> 4];
                    out += digits[c & 15];
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

// Reads `text` both ways: whatever the scanner accepts the tree path gives equal, and read<T> answers
// exactly as the tree path does, error text included.
template <class T>
void expect_same(const std::string& text, const char* what) {
    auto tree = json::read_tree<T>(text);
    // An empty result does not mean the text is bad, only that the scanner leaves it to the tree
    // path. So nothing is asked of the tree path here unless the scanner took the text.
    auto fast = json::scan<T>(text);
    if (fast) {
        ASSERT_TRUE(tree) << what << ": scanner took what the tree path refuses: " << text << ": "
                          << tree.error();
        EXPECT_TRUE(*fast == *tree) << what << ": " << text;
    }
    auto both = json::read<T>(text);
    ASSERT_EQ(both.ok(), tree.ok()) << what << ": " << text;
    if (both)
        EXPECT_TRUE(*both == *tree) << what << ": " << text;
    else
        EXPECT_EQ(both.error(), tree.error()) << what << ": " << text;
}

}  // namespace

template <>
struct wexa_base::json::EnumTags<Tone> {
    static constexpr std::array<std::pair<Tone, std::string_view>, 2> tags{
        {{Tone::low, "low"}, {Tone::high, "high"}}};
    // Differs from the Tone::low that the members start with, so a lenient read of an unknown tag
    // can be told from a member nobody touched.
    static constexpr Tone fallback = Tone::high;
};

TEST(JsonScan, AgreesWithTheTreePathOnATableOfTexts) {
    // Valid text that sets every member, many to their limits: the largest u64, the smallest i64
    // and i8, and an escaped surrogate pair. It also has repeated map keys, repeated set elements
    // and an undeclared key holding nested values and an escaped NUL.
    const std::string full =
        R"({"id":"a\u00e9\ud83d\ude00\n\/","big":18446744073709551615,"delta":-9223372036854775808,)"
        R"("tiny":-128,"flag":null,"note":"","leaves":[{"k":"x","n":4294967295},{"k":""}],)"
        R"("counts":{"b":1,"a":2,"b":3},"tags":["z","a","z"],"pair":["p",7],"blob":"AAEC",)"
        R"("extra":{"z":[1,-0,2.50,1e-400,18446744073709551616],"a":{"q":null,"q":true}},)"
        R"("ratio":0.1,"tone":"high","soft":{"list":["a"],"leaves":{"k":{"k":"v"}},"at":5,)"
        R"("tone":"low"},"leaf":{"k":"l"},"replies":4294967295,"zz":[{"a":{}},"\u0000"]})";
    struct Case {
        const char* name;
        std::string text;
        // False does not mean that read fails. The positional form and the object form of an enum
        // are left to the tree path, and expect_same then checks that read gives that path's
        // answer.
        bool fast;  // the scanner reads it by itself
    };
    // Depth counts the record itself: 126 arrays inside it make 127 levels and pass, 127 make 128
    // and are refused, even under an undeclared key. A declared key given twice stops the scanner,
    // an undeclared one does not. Lenient members forgive a wrong value such as ["a",1] but not
    // broken syntax such as [1,].
    const Case cases[] = {
        {"every member", full, true},
        {"minimal", R"({"id":""})", true},
        {"white space", " \r\n\t{ \"id\" : \"a\" , \"big\" : 0 }\t ", true},
        {"escaped key", R"({"\u0069d":"a"})", true},
        {"positional form", R"(["a",1])", false},
        {"duplicate declared key", R"({"id":"a","id":"a"})", false},
        {"duplicate unknown key", R"({"id":"a","q":1,"q":[]})", true},
        {"missing required", R"({"big":1})", false},
        {"u64 above max", R"({"id":"a","big":18446744073709551616})", false},
        {"u64 negative zero", R"({"id":"a","big":-0})", false},
        {"i64 below min", R"({"id":"a","delta":-9223372036854775809})", false},
        {"i8 out of range", R"({"id":"a","tiny":128})", false},
        {"u64 fraction", R"({"id":"a","big":1.0})", false},
        {"leading zero", R"({"id":"a","big":01})", false},
        {"bare minus", R"({"id":"a","extra":-})", false},
        {"trailing comma", R"({"id":"a",})", false},
        {"trailing text", R"({"id":"a"}x)", false},
        {"two values", R"({"id":"a"}{})", false},
        {"empty", "", false},
        {"bom", "\xEF\xBB\xBF{\"id\":\"a\"}", false},
        {"lone high surrogate", R"({"id":"\ud800"})", false},
        {"high surrogate then text", R"({"id":"\ud800x"})", false},
        {"lone low surrogate", R"({"id":"\udc00"})", false},
        {"bad escape", R"({"id":"\x"})", false},
        {"short unicode escape", R"({"id":"\u12"})", false},
        {"raw control character", "{\"id\":\"a\x01\"}", false},
        {"raw delete", "{\"id\":\"a\x7f\"}", true},
        {"invalid utf-8", "{\"id\":\"\xC3\x28\"}", false},
        {"overlong utf-8", "{\"id\":\"\xE0\x80\xAF\"}", false},
        {"raw surrogate utf-8", "{\"id\":\"\xED\xA0\x80\"}", false},
        {"above U+10FFFF", "{\"id\":\"\xF4\x90\x80\x80\"}", false},
        {"truncated utf-8", "{\"id\":\"\xE2\x82", false},
        {"four-byte utf-8", "{\"id\":\"\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\"}", true},
        {"invalid utf-8 in unknown key", "{\"id\":\"a\",\"\xFF\":1}", false},
        {"float overflow in unknown key", R"({"id":"a","zz":1e400})", false},
        {"integer overflow to float in unknown key", R"({"id":"a","zz":1)" + std::string(400, '0') + "}",
         false},
        {"depth 127", R"({"id":"a","extra":)" + std::string(126, '[') + std::string(126, ']') + "}", true},
        {"depth 128", R"({"id":"a","extra":)" + std::string(127, '[') + std::string(127, ']') + "}", false},
        {"depth 128 under unknown key",
         R"({"id":"a","q":)" + std::string(127, '[') + std::string(127, ']') + "}", false},
        {"enum object form", R"({"id":"a","tone":{"high":null}})", false},
        {"enum unknown tag", R"({"id":"a","tone":"mid"})", false},
        {"base64 unpadded", R"({"id":"a","blob":"AAE"})", false},
        {"pair of three", R"({"id":"a","pair":["p",1,2]})", false},
        {"lenient bad list", R"({"id":"a","soft":{"list":["a",1]}})", true},
        {"lenient strict member bad", R"({"id":"a","leaf":{"n":1}})", true},
        {"lenient whole record bad", R"({"id":"a","soft":5})", true},
        {"lenient bad enum", R"({"id":"a","soft":{"tone":"mid"}})", true},
        {"lenient null optional", R"({"id":"a","soft":{"at":null}})", true},
        {"lenient u32 above max", R"({"id":"a","replies":4294967296})", true},
        {"lenient u32 as float", R"({"id":"a","replies":3.0})", true},
        {"duplicate key inside lenient record", R"({"id":"a","leaf":{"k":"x","k":"y"}})", true},
        {"duplicate key inside lenient map", R"({"id":"a","soft":{"leaves":{"k":{"n":1},"k":{"k":"v"}}}})",
         true},
        {"duplicate lenient key", R"({"id":"a","replies":1,"replies":2})", false},
        {"syntax error inside lenient", R"({"id":"a","soft":{"list":[1,]}})", false},
        {"nested bad record", R"({"id":"a","leaves":[{"k":1}]})", false},
        {"double from integer", R"({"id":"a","ratio":3})", true},
    };
    for (const auto& c : cases) {
        expect_same<Doc>(c.text, c.name);
        // Pins which texts the scanner handles alone. Without this, a scanner that gave up on
        // everything would still pass expect_same, since read would fall back to the tree path
        // each time.
        EXPECT_EQ(json::scan<Doc>(c.text).has_value(), c.fast) << c.name;
    }
    auto doc = json::read<Doc>(full);
    ASSERT_TRUE(doc) << doc.error();
    // The text gives b as 1 and later as 3, and the later one wins.
    EXPECT_EQ(doc->counts.at("b"), 3u);
    EXPECT_EQ(doc->id, "a\xC3\xA9\xF0\x9F\x98\x80\n/");
    // A generic value is written with sorted keys and the last of the repeated q keys. Number text
    // is kept, so 2.50 and 1e-400 come back as they were, but -0 is written as 0.
    EXPECT_EQ(json::write(doc->extra), R"({"a":{"q":true},"z":[1,0,2.50,1e-400,18446744073709551616]})");
}

// Random edits of valid texts: the two paths never part ways, on acceptance, values or error texts.
TEST(JsonScan, AgreesWithTheTreePathOnMutatedTexts) {
    // Gives nearly every member a value other than its default, so that edits land in strings,
    // numbers, lists, maps and nested records alike. The extra text is known to be valid, which is
    // why its parse result is dereferenced unchecked.
    Doc seed_doc{.id = "s\"\\\x01\xC3\xA9",
                 .big = 1,
                 .delta = -5,
                 .flag = true,
                 .note = "n",
                 .leaves = {{"a", 1}, {"b", 2}},
                 .counts = {{"c", 3}},
                 .tags = {"t"},
                 .pair = {"p", 9},
                 .blob = {1, 2, 3},
                 .extra = *json::parse(R"({"x":[1.5,-2,"\ud83d\ude00",null,true]})"),
                 .ratio = 2.5,
                 .tone = Tone::high,
                 .soft = {{"l"}, {{"k", {"v", 1}}}, 7, Tone::high},
                 .leaf = Leaf{"q", 0},
                 .replies = 3};
    const std::string seeds[] = {json::write(seed_doc), json::write(Doc{}),
                                 R"({"id":"a","soft":{"list":["x"],"at":1},"zz":{"y":[0,{}]}})"};
    // Leans towards bytes that matter to a JSON parser: punctuation, number characters, the
    // letters of true, false and null, two control characters and loose pieces of UTF-8 sequences.
    const std::string alphabet = "{}[]\",:\\0123456789-+.eEtrufalsn \x01\x7f\xC3\xA9\xED\xF0\x9F\xFF";
    // The fixed seed gives the same edits on every run, so a failing text can be reproduced.
    std::mt19937 rng(7);
    for (int i = 0; i < 300; ++i) {
        std::string text = seeds[i % 3];
        int edits = 1 + static_cast<int>(rng() % 3);
        for (int e = 0; e < edits; ++e) {
            // The place may be one past the end, where an insertion appends. The other two edits
            // skip that place, as no character stands there. Adding one also keeps the modulus
            // above zero should the text be empty.
            std::size_t at = rng() % (text.size() + 1);
            char ch = alphabet[rng() % alphabet.size()];
            switch (rng() % 3) {
                case 0:
                    text.insert(at, 1, ch);
                    break;
                case 1:
                    if (at < text.size()) text.erase(at, 1);
                    break;
                default:
                    if (at < text.size()) text[at] = ch;
            }
        }
        expect_same<Doc>(text, "mutated");
        // Reading the same text as a plain Value checks the scanner's generic reading, without a
        // record's rules on required and repeated keys.
        expect_same<Value>(text, "mutated value");
        // An ASSERT inside expect_same leaves only that function, so the loop has to look for the
        // failure itself, or it would go on through the remaining texts.
        if (HasFatalFailure()) return;
    }
}

TEST(JsonWriter, SameBytesAsTheFirstWriter) {
    std::mt19937 rng(3);
    // The string with NUL is built with its length, since a plain literal would end at the first
    // byte. "a\xFF" and "b" are separate literals because the b would otherwise be read as part of
    // the hex escape. The last entry puts a cut-off sequence after a long clean run.
    std::vector<std::string> strings = {"",
                                        "plain",
                                        "\"\\/\b\f\n\r\t",
                                        std::string("\0\x1f\x7f", 3),
                                        "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                                        "\xED\xA0\x80",
                                        "a\xFF"
                                        "b\xE2\x82",
                                        "\xF4\x90\x80\x80",
                                        "\xC0\xAF",
                                        std::string(40, 'x') + "\xC3"};
    for (int i = 0; i < 2000; ++i) {
        std::string s(rng() % 40, '\0');
        // About one byte in four is arbitrary and the rest are lower-case letters, so clean runs
        // of varying length lie between bytes that need escaping or repair.
        for (char& ch : s) ch = static_cast<char>(rng() % 4 == 0 ? rng() % 256 : 'a' + rng() % 26);
        strings.push_back(s);
    }
    for (const auto& s : strings) {
        EXPECT_EQ(json::write(s), reference_string(s));
        // append_string must add to what the target already holds and not overwrite it.
        std::string appended = "x";
        json::append_string(appended, s);
        EXPECT_EQ(appended, "x" + reference_string(s));
        // valid_utf8 must say yes exactly when the repair has nothing to change.
        EXPECT_EQ(json::valid_utf8(s), json::to_valid_utf8(s) == s);
    }
    // Covers zero, the step from one digit to two, 2^53, beyond which a double no longer holds
    // every integer, and the largest value. The signed loop adds INT64_MIN, whose magnitude does
    // not fit in int64_t.
    for (std::uint64_t v :
         {std::uint64_t{0}, std::uint64_t{9}, std::uint64_t{10}, std::uint64_t{1} << 53, UINT64_MAX})
        EXPECT_EQ(json::write(v), fmt::format("{}", v));
    for (std::int64_t v : {std::int64_t{0}, std::int64_t{-1}, INT64_MIN, INT64_MAX})
        EXPECT_EQ(json::write(v), fmt::format("{}", v));
}
