// The codec of Sparse<C> (sparse.hpp): written and read exactly as C is. Only the .cpp that holds a
// record's member table includes it.
#pragma once

#include <utility>

#include "wexa-base/src/json.hpp"
#include "wexa-base/src/sparse.hpp"

namespace wexa_base::json {

template <class C>
struct Codec<Sparse<C>> {
    static void write(Writer& w, const Sparse<C>& s) { Codec<C>::write(w, s.get()); }
    static Status read(const Value& v, Sparse<C>& out) {
        C c;
        WEXA_TRY_VOID(Codec<C>::read(v, c));
        out = std::move(c);
        return {};
    }
    static bool parse(Scanner& s, Sparse<C>& out) {
        C c;
        if (!Codec<C>::parse(s, c)) return false;
        out = std::move(c);
        return true;
    }
};

}  // namespace wexa_base::json
