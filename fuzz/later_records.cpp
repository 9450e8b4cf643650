// Arbitrary bytes as an own-device "later" record, the stored later state, a member's bookmark and a GIF
// page or media, a search query: nothing may crash, whatever reads must write a value that reads back
// to the same record, a cleaned page must be clean and search words hold no white space.
#include <cstdlib>

#include "fuzz/round_trip.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/later/gifs.hpp"
#include "wexa-client/src/later/views.hpp"
#include "wexa-client/src/records/later/bookmarks.hpp"
#include "wexa-client/src/records/later/records.hpp"
#include "wexa-client/src/records/team/state.hpp"

namespace json = wexa_base::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto v = json::parse(text)) {
        if (auto item = wexa_client::later::Item::from_value(*v)) {
            auto back = wexa_client::later::Item::from_value(item->to_value());
            if (!back || back->record != item->record) std::abort();
        }
    }
    wexa_fuzz::round_trip<wexa_client::later::LaterState>(text);
    if (auto b = json::read<wexa_client::findings::Bookmark>(text)) (void)b->valid();
    namespace gifs = wexa_client::gifs;
    wexa_fuzz::round_trip<gifs::GifPage>(text);
    if (auto page = json::read<gifs::GifPage>(text)) {
        auto clean = gifs::clean_page(std::move(*page));
        if (clean.results.size() > gifs::kMaxResults || (clean.next && !gifs::pos_ok(*clean.next)))
            std::abort();
        for (const auto& item : clean.results)
            if (!gifs::valid_media_path(item.preview)) std::abort();
    }
    (void)gifs::valid_media_path(text);
    (void)gifs::gif_mime(wexa_base::ByteView(data, size));
    for (const auto& word : wexa_client::findings::search_words(text))
        if (word.empty() || word.find(' ') != std::string::npos) std::abort();
    return 0;
}
