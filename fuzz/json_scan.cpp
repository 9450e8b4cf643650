// The scanner against the value-tree reader on arbitrary text: whatever the scanner reads, the tree path
// must read to the same value, and read<T> must answer exactly as the tree path does.
#include "wexa-base/src/json.hpp"

#include <cstdlib>

namespace json = wexa_base::json;

namespace {

enum class Tone : std::uint8_t { low, high };

struct Leaf {
    std::string k;
    std::uint32_t n = 0;
    static constexpr auto json_fields() {
        return std::tuple{json::required("k", &Leaf::k), json::defaulted("n", &Leaf::n)};
    }
    bool operator==(const Leaf&) const = default;
};

// Every field here is lenient, unlike in Doc, which mixes the kinds. It is read both nested in Doc
// and as a top-level record.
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

struct Doc {
    std::string id;
    std::int64_t delta = 0;
    std::optional<std::string> note;
    std::vector<Leaf> leaves;
    std::map<std::string, std::uint64_t> counts;
    std::set<std::string> tags;
    wexa_base::Bytes blob;
    json::Value extra;
    double ratio = 0;
    Tone tone = Tone::low;
    Soft soft;
    std::optional<Leaf> leaf;
    static constexpr auto json_fields() {
        using json::defaulted;
        return std::tuple{json::required("id", &Doc::id),           defaulted("delta", &Doc::delta),
                          json::optional("note", &Doc::note),       defaulted("leaves", &Doc::leaves),
                          defaulted("counts", &Doc::counts),        defaulted("tags", &Doc::tags),
                          defaulted<json::B64>("blob", &Doc::blob), defaulted("extra", &Doc::extra),
                          defaulted("ratio", &Doc::ratio),          defaulted("tone", &Doc::tone),
                          json::lenient("soft", &Doc::soft),        json::lenient("leaf", &Doc::leaf)};
    }
    bool operator==(const Doc&) const = default;
};

// Reads the text by three routes and aborts on the first disagreement. The tree result is the
// reference, and text that every route refuses with the same error passes.
template <class T>
void agree(std::string_view text) {
    auto tree = json::read_tree<T>(text);
    // This check runs one way only. An empty scan result passes even when the tree path read a
    // value, but a scanned value aborts if the tree path failed or read something else.
    if (auto fast = json::scan<T>(text); fast && (!tree || !(*fast == *tree))) std::abort();
    auto both = json::read<T>(text);
    if (both.ok() != tree.ok()) std::abort();
    // The ok() states are known to match here, so *tree is read only when it holds a value and
    // tree.error() only when it holds an error. Failures must agree on the error too, not just on
    // failing.
    if (both ? !(*both == *tree) : both.error() != tree.error()) std::abort();
}

}  // namespace

// The specialization sits outside the unnamed namespace because it must be declared in a namespace
// enclosing the primary template, and before the first use that would instantiate it, the agree
// calls below.
template <>
struct wexa_base::json::EnumTags<Tone> {
    static constexpr std::array<std::pair<Tone, std::string_view>, 2> tags{
        {{Tone::low, "low"}, {Tone::high, "high"}}};
    // Differs from Tone::low, the initial value of the tone members, so a tone set from the
    // fallback can be told from one left untouched.
    static constexpr Tone fallback = Tone::high;
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    agree<json::Value>(text);
    agree<Doc>(text);
    agree<Soft>(text);
    agree<std::map<std::string, std::vector<Leaf>>>(text);
    return 0;
}
