// The member tables and codecs of the records of gifs.hpp.
#include "wexa-client/src/later/gifs.hpp"

#include "wexa-base/src/json.hpp"

// The strings are the JSON keys, so renaming a member leaves the format alone while changing a
// string breaks it. The return type is deduced, so this body has to stand before any use of the
// table.
constexpr auto wexa_client::gifs::GifItem::json_fields() {
    namespace j = wexa_base::json;
    using G = GifItem;
    return std::tuple{j::required("id", &G::id),
                      j::required("w", &G::w),
                      j::required("h", &G::h),
                      j::required("preview", &G::preview),
                      j::optional("mp4", &G::mp4, j::Omit::never),
                      j::optional("gif", &G::gif, j::Omit::never),
                      j::defaulted("title", &G::title)};
}
WEXA_JSON_DEFINE(wexa_client::gifs::GifItem);

constexpr auto wexa_client::gifs::GifPage::json_fields() {
    namespace j = wexa_base::json;
    // The table sets no bound on the number of results or the form of the cursor; clean_page
    // applies both afterwards.
    return std::tuple{j::required("results", &GifPage::results),
                      j::optional("next", &GifPage::next, j::Omit::never)};
}
WEXA_JSON_DEFINE(wexa_client::gifs::GifPage);

constexpr auto wexa_client::gifs::GifService::json_fields() {
    namespace j = wexa_base::json;
    return std::tuple{j::required("enabled", &GifService::enabled),
                      j::optional("provider", &GifService::provider, j::Omit::never)};
}
WEXA_JSON_DEFINE(wexa_client::gifs::GifService);
