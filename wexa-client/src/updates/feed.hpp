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
    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        return std::tuple{j::required("url", &FeedPlatform::url),
                          j::required("signature", &FeedPlatform::signature)};
    }
    static constexpr bool json_array_form = false;
};

struct Feed {
    std::string version;
    std::optional<std::string> notes;
    std::map<std::string, FeedPlatform> platforms;
    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        return std::tuple{j::required("version", &Feed::version), j::optional("notes", &Feed::notes),
                          j::required("platforms", &Feed::platforms)};
    }
    static constexpr bool json_array_form = false;
};

// A feed whose version is a semantic version; the error says what is wrong.
wexa_base::Result<Feed, std::string> read_feed(std::string_view text);

}  // namespace wexa_client::updates
