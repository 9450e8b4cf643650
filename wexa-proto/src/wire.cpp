/*
 * Converts a list of byte strings to and from a JSON array, one base64 text per element.
 */
#include "wexa-proto/src/wire.hpp"
#include "wexa-base/src/json.hpp"

namespace wexa_proto {

void B64List::write(json::Writer& w, const std::vector<wexa_base::Bytes>& list) {
    w.begin_array();
    for (const auto& b : list) json::B64::write(w, b);
    w.end_array();
}

json::Status B64List::read(const json::Value& v, std::vector<wexa_base::Bytes>& out) {
    if (!v.is_array()) return json::fail_type("array", v);
    // Elements gather in a local list, so a bad one leaves out untouched.
    std::vector<wexa_base::Bytes> list;
    list.reserve(v.as_array().size());
    for (std::size_t i = 0; i < v.as_array().size(); ++i) {
        wexa_base::Bytes b;
        // The error carries the index of the element that failed.
        if (auto st = json::B64::read(v.as_array()[i], b); !st) return json::element_error(i, st);
        list.push_back(std::move(b));
    }
    out = std::move(list);
    return {};
}

}  // namespace wexa_proto
