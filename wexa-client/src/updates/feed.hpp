// The update feed: {"version", "notes", "platforms": {"<target>": {"url", "signature"}}}, read strictly.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "wexa-base/src/json_fields.hpp"
#include "wexa-base/src/result.hpp"

namespace wexa_client::updates {

inline constexpr std::size_t kMaxFeed = 1U << 20;

struct FeedPlatform {
    std::string url;
    std::string signature;  // base64 of a minisign signature file
    WEXA_JSON_OUT_OF_LINE(FeedPlatform);
    bool operator==(const FeedPlatform&) const = default;
    static constexpr bool json_array_form = false;
};

struct Feed {
    std::string version;
    std::optional<std::string> notes;
    std::map<std::string, FeedPlatform> platforms;
    WEXA_JSON_OUT_OF_LINE(Feed);
    bool operator==(const Feed&) const = default;
    static constexpr bool json_array_form = false;
};

// A feed whose version is a semantic version; the error says what is wrong.
wexa_base::Result<Feed, std::string> read_feed(std::string_view text);

}  // namespace wexa_client::updates
