// Arbitrary bytes through the strict reader, as a generic value and as a record; what reads must write and
// read back to the same thing.
#include "wexa-base/src/json.hpp"

#include <cstdlib>

namespace json = wexa_base::json;

namespace {

// The defaulted == compares the optional as well, so an absent n and an n of 0 count as different
// records, and a writer that turned one into the other would be caught.
struct Item {
    std::string k;
    std::optional<std::uint64_t> n;
    static constexpr auto json_fields() {
        return std::tuple{json::required("k", &Item::k), json::optional("n", &Item::n)};
    }
    bool operator==(const Item&) const = default;
};

// One field for each shape under test: a narrow unsigned number, a signed one, nested records, a
// map, a list, base64 bytes and a free-form value. A new member must also be listed in
// json_fields, or the round trip never exercises it.
struct Sample {
    std::string id;
    std::uint8_t v = 0;
    std::int64_t delta = 0;
    std::vector<Item> items;
    std::map<std::string, std::uint32_t> counts;
    std::vector<std::string> tags;
    wexa_base::Bytes blob;
    json::Value extra;
    static constexpr auto json_fields() {
        return std::tuple{json::required("id", &Sample::id),
                          json::required("v", &Sample::v),
                          json::defaulted("delta", &Sample::delta),
                          json::defaulted("items", &Sample::items),
                          json::defaulted("counts", &Sample::counts),
                          json::lenient("tags", &Sample::tags, json::Omit::if_empty),
                          json::defaulted<json::B64>("blob", &Sample::blob),
                          json::defaulted("extra", &Sample::extra)};
    }
    bool operator==(const Sample&) const = default;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto v = json::parse(text)) {
        auto again = json::parse(json::write(*v));
        // Values are compared, not text, so the writer may differ from the input in spacing. The
        // !again test comes first because *again may only be read when the second parse succeeded.
        if (!again || !(*again == *v)) std::abort();
    }
    if (auto rec = json::read<Sample>(text)) {
        auto back = json::read<Sample>(json::write(*rec));
        if (!back || !(*back == *rec)) std::abort();
    }
    return 0;
}
