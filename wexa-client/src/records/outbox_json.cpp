// The member tables and codecs of the records of outbox.hpp.
#include "wexa-client/src/records/outbox.hpp"

#include "wexa-base/src/json.hpp"

// Gives the records of the unsent queue their JSON form, one table and one codec line each. An
// OutboxItem nests the other two: `upload` holds a PendingUpload and `rich` an OutRich, each
// written through its own table. What every item needs is required, while the retry state and the
// extras may be missing from the text.
constexpr auto wexa_client::outbox::OutRich::json_fields() {
    namespace j = wexa_base::json;
    return std::tuple{j::optional("thread", &OutRich::thread, j::Omit::never),
                      j::defaulted("mentions", &OutRich::mentions),
                      j::optional("request", &OutRich::request, j::Omit::never)};
}
WEXA_JSON_DEFINE(wexa_client::outbox::OutRich);

// The seven required keys describe the staged file; an upload without one of them does not read.
// The nine optional members are written even when empty, so `blob` shows in the text whether the
// upload has already been given an id.
constexpr auto wexa_client::outbox::PendingUpload::json_fields() {
    namespace j = wexa_base::json;
    using P = PendingUpload;
    constexpr auto n = j::Omit::never;
    return std::tuple{j::required("tmp", &P::tmp),
                      j::required("key", &P::key),
                      j::required("digest", &P::digest),
                      j::required("ct", &P::ct),
                      j::required("name", &P::name),
                      j::required("mime", &P::mime),
                      j::required("size", &P::size),
                      j::optional("thumb", &P::thumb, n),
                      j::optional("w", &P::w, n),
                      j::optional("h", &P::h, n),
                      j::optional("dur", &P::dur, n),
                      j::optional("caption", &P::caption, n),
                      j::defaulted("forwarded", &P::forwarded),
                      j::optional("ttl", &P::ttl, n),
                      j::optional("blob", &P::blob, n),
                      j::optional("note", &P::note, n),
                      j::optional("wave", &P::wave, n)};
}
WEXA_JSON_DEFINE(wexa_client::outbox::PendingUpload);

// A text without `tries`, `next_try` or `error` reads as an item that has not failed yet: no
// tries, a next try at 0 and no error. Unlike `upload`, `rich` goes through the lenient helper and
// names no omission rule of its own.
constexpr auto wexa_client::outbox::OutboxItem::json_fields() {
    namespace j = wexa_base::json;
    using I = OutboxItem;
    constexpr auto n = j::Omit::never;
    return std::tuple{j::required("id", &I::id),
                      j::required("conversation", &I::conversation),
                      j::required("created", &I::created),
                      j::defaulted("tries", &I::tries),
                      j::defaulted("next_try", &I::next_try),
                      j::defaulted("error", &I::error),
                      j::optional("text", &I::text, n),
                      j::optional("reply_to", &I::reply_to, n),
                      j::optional("upload", &I::upload, n),
                      j::lenient("rich", &I::rich)};
}
WEXA_JSON_DEFINE(wexa_client::outbox::OutboxItem);
