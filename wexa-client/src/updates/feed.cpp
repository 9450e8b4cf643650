/*
 * Decodes feed text into a Feed, refusing oversized input before the JSON reader sees it.
 */
#include "wexa-client/src/updates/feed.hpp"

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/updates/semver.hpp"

namespace wexa_client::updates {

wexa_base::Result<Feed, std::string> read_feed(std::string_view text) {
    if (text.size() > kMaxFeed) return wexa_base::fail(std::string("the feed is too large"));
    auto feed = wexa_base::json::read<Feed>(text);
    if (!feed) return wexa_base::fail("the feed is not a release: " + feed.error());
    // check() in updater.cpp dereferences its own parse of this version without testing it, so
    // this refusal must stay.
    if (!parse_version(feed->version))
        return wexa_base::fail("the feed's version " + feed->version + " is not a semantic version");
    return std::move(feed).value();
}

}  // namespace wexa_client::updates
