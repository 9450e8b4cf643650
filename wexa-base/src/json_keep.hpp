// A codec for collections of records kept on this device: each element (or map member) is read on its
// own, and one that does not read is left out instead of failing the whole collection. A value that is
// not the collection's JSON kind still fails. Name it in a member table: `j::lenient<j::Keep<>>(...)`;
// `Keep<Keep<>>` keeps element by element one level further in.
#pragma once

#include "wexa-base/src/json_fields.hpp"
#include "wexa-base/src/json_value.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace wexa_base::json {

template <class C>
struct Keep {
    template <class T>
    using Inner = std::conditional_t<std::is_void_v<C>, Codec<T>, C>;

    template <class M>
    static void write(Writer& w, const M& m) {
        Codec<M>::write(w, m);
    }

    template <class T>
    static Status read(const Value& v, std::vector<T>& out) {
        if (!v.is_array()) return fail(std::string("expected array"));
        std::vector<T> list;
        for (const auto& e : v.as_array()) {
            T x{};
            if (Inner<T>::read(e, x)) list.push_back(std::move(x));
        }
        out = std::move(list);
        return {};
    }
    template <class T>
    static Status read(const Value& v, std::set<T>& out) {
        if (!v.is_array()) return fail(std::string("expected array"));
        std::set<T> set;
        for (const auto& e : v.as_array()) {
            T x{};
            if (Inner<T>::read(e, x)) set.insert(std::move(x));
        }
        out = std::move(set);
        return {};
    }
    // A later member of the same key wins, as for a plain map; one that does not read removes nothing.
    template <class T>
    static Status read(const Value& v, std::map<std::string, T>& out) {
        if (!v.is_object()) return fail(std::string("expected object"));
        std::map<std::string, T> map;
        for (const auto& m : v.as_object()) {
            T x{};
            if (Inner<T>::read(m.value, x)) map.insert_or_assign(m.key, std::move(x));
        }
        out = std::move(map);
        return {};
    }
};

}  // namespace wexa_base::json
