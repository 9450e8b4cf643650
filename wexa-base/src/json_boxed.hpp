// The codec of Boxed<T> (boxed.hpp): written and read exactly as std::optional<T> is. Only the .cpp
// that holds a record's member table includes it.
#pragma once

#include "wexa-base/src/boxed.hpp"
#include "wexa-base/src/json.hpp"

#include <optional>
#include <utility>

namespace wexa_base::json {

template <class T>
struct Codec<Boxed<T>> {
    static void write(Writer& w, const Boxed<T>& b) {
        if (b)
            Codec<T>::write(w, *b);
        else
            w.null();
    }
    static Status read(const Value& v, Boxed<T>& out) {
        std::optional<T> o;
        WEXA_TRY_VOID(Codec<std::optional<T>>::read(v, o));
        out = std::move(o);
        return {};
    }
    static bool parse(Scanner& s, Boxed<T>& out) {
        std::optional<T> o;
        if (!Codec<std::optional<T>>::parse(s, o)) return false;
        out = std::move(o);
        return true;
    }
};

}  // namespace wexa_base::json
