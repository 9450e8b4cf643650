// The readers of the stored maps of reminders, scheduled messages and bookmarks: each entry is read on
// its own, and one that does not read is left out with one warning instead of emptying its whole map,
// which the next save would then write. Maps are written as ever; the stored format is unchanged.
// Named in a member table: `j::lenient<later::KeepEach<later::ReminderNote>>(...)`.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "wexa-base/src/json.hpp"

namespace wexa_client::later {

struct ReminderNote {
    static constexpr std::string_view target = "wexa_client::later";
    static constexpr std::string_view what = "reminder";
};
struct ScheduledNote {
    static constexpr std::string_view target = "wexa_client::later";
    static constexpr std::string_view what = "scheduled message";
};
struct BookmarkNote {
    static constexpr std::string_view target = "wexa_client::findings";
    static constexpr std::string_view what = "bookmark";
};

// The warning for an entry left out: "{what} \"{key}\" left out: {why}".
void warn_left_out(std::string_view target, std::string_view what, std::string_view key,
                   const wexa_base::Status& why);

template <class Note>
struct KeepEach {
    template <class M>
    static void write(wexa_base::json::Writer& w, const M& m) {
        wexa_base::json::Codec<M>::write(w, m);
    }
    // A value that is no object still fails, and the member's lenient reading empties the map. A later
    // member of the same key wins, as for a plain map; one that does not read removes nothing.
    template <class T>
    static wexa_base::Status read(const wexa_base::json::Value& v, std::map<std::string, T>& out) {
        if (!v.is_object()) return wexa_base::json::fail_type("object", v);
        std::map<std::string, T> map;
        for (const auto& m : v.as_object()) {
            T x{};
            if (auto st = wexa_base::json::Codec<T>::read(m.value, x))
                map.insert_or_assign(m.key, std::move(x));
            else
                warn_left_out(Note::target, Note::what, m.key, st);
        }
        out = std::move(map);
        return {};
    }
};

}  // namespace wexa_client::later
