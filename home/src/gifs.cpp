/*
 * Answers catalogue pages and media requests from a catalogue held in memory. The constructor
 * indexes the renditions under names derived from their content, and page writes the same names
 * into its results, so a path handed out there is found again by media. Trending and search share
 * page and differ only in the words they pass. After construction only the faults change, which is
 * why they alone are guarded by the mutex.
 */
#include "home/src/gifs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

#include "home/src/codec.hpp"

namespace wexa_home {

namespace {

using nlohmann::ordered_json;

constexpr std::size_t kDefaultLimit = 24;
constexpr std::size_t kMaxLimit = 50;

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::vector<std::string> words_of(std::string_view s) {
    std::vector<std::string> out;
    std::istringstream in{lower_ascii(s)};
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// A missing key gives the fallback and a malformed value gives nothing, which lets page tell a
// default from a 400.
std::optional<std::size_t> number(const std::map<std::string, std::string>& q, const char* key,
                                  std::size_t fallback) {
    auto it = q.find(key);
    if (it == q.end()) return fallback;
    auto n = http::parse_decimal(it->second);
    if (!n) return std::nullopt;
    return static_cast<std::size_t>(std::min<std::uint64_t>(*n, SIZE_MAX));
}

}  // namespace

// Part of the content's digest is in the name, so changed bytes get a new path. The digest is
// computed anew on each call.
std::string gif_media_name(const GifEntry& entry, std::string_view kind, const GifFile& file) {
    return fmt::format("{}_{}.{}", entry.id, kind, codec::sha256_hex(file.data).substr(0, 8));
}

// The map's pointers lead into gifs_.items, so the catalogue must not be altered after this; the
// loop runs over the member because the argument has been moved from.
GifService::GifService(Gifs gifs) : gifs_(std::move(gifs)) {
    for (const auto& e : gifs_.items) {
        files_[gif_media_name(e, "preview", e.preview)] = &e.preview;
        if (e.mp4) files_[gif_media_name(e, "mp4", *e.mp4)] = &*e.mp4;
        if (e.gif) files_[gif_media_name(e, "gif", *e.gif)] = &*e.gif;
    }
}

http::Reply GifService::config() const {
    ordered_json j{{"enabled", gifs_.enabled},
                   {"provider", gifs_.provider ? ordered_json(*gifs_.provider) : ordered_json(nullptr)}};
    return http::json_reply(200, j.dump());
}

http::Reply GifService::trending(const std::map<std::string, std::string>& query) const {
    return page(query, std::nullopt);
}

http::Reply GifService::search(const std::map<std::string, std::string>& query) const {
    auto q = query.find("q");
    if (q == query.end()) return http::error(400, "q is required");
    return page(query, q->second);
}

http::Reply GifService::page(const std::map<std::string, std::string>& query,
                             const std::optional<std::string>& words) const {
    if (!gifs_.enabled) return http::error(404, "GIF search is off");
    auto limit = number(query, "limit", kDefaultLimit);
    auto pos = number(query, "pos", 0);
    // Only malformed numbers are refused; a limit out of range is clamped below, 0 to 1 and 200 to
    // 50.
    if (!limit || !pos) return http::error(400, "limit and pos are decimal numbers");
    *limit = std::clamp<std::size_t>(*limit, 1, kMaxLimit);
    const auto wanted = words ? words_of(*words) : std::vector<std::string>{};
    std::vector<const GifEntry*> found;
    for (const auto& e : gifs_.items) {
        const auto title = words_of(e.title);
        // Each wanted word must equal a whole title word, in any order: "happy cat" finds "Cat is
        // happy" but not "Happy cats". With no wanted words, as for trending or a blank search,
        // all_of is true and the entire catalogue matches.
        const bool all = std::all_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
            return std::find(title.begin(), title.end(), w) != title.end();
        });
        if (all) found.push_back(&e);
    }
    auto path = [](const GifEntry& e, std::string_view kind, const std::optional<GifFile>& f) {
        return f ? ordered_json(std::string(kGifMediaPrefix) + gif_media_name(e, kind, *f))
                 : ordered_json(nullptr);
    };
    ordered_json results = ordered_json::array();
    for (std::size_t i = *pos; i < found.size() && i < *pos + *limit; ++i) {
        const GifEntry& e = *found[i];
        results.push_back(
            {{"id", e.id},
             {"w", e.w},
             {"h", e.h},
             {"preview", std::string(kGifMediaPrefix) + gif_media_name(e, "preview", e.preview)},
             {"mp4", path(e, "mp4", e.mp4)},
             {"gif", path(e, "gif", e.gif)},
             {"title", e.title}});
    }
    // With 60 matches and a limit of 24, pos 48 yields entries 48 to 59; the next offset would be
    // 72, past the end, so null tells the client to stop.
    const std::size_t next = *pos + *limit;
    ordered_json j{
        {"results", results},
        {"next", next < found.size() ? ordered_json(std::to_string(next)) : ordered_json(nullptr)}};
    return http::json_reply(200, j.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

http::Reply GifService::media(const std::string& name) const {
    GifFaults f;
    {
        std::lock_guard l(mu_);
        f = faults_;
    }
    // Faults are tried before the name is looked up, so they shape the answer even for unknown
    // names; when several are set, redirect wins over declared_stall, and that over chunked.
    if (f.redirect && !gifs_.items.empty()) {
        http::Reply r{302, "", "text/plain"};
        const auto& first = gifs_.items.front();
        r.headers.emplace_back(
            "Location", std::string(kGifMediaPrefix) + gif_media_name(first, "preview", first.preview));
        return r;
    }
    if (f.declared_stall) {
        http::Reply r{200, "", "image/gif"};
        r.declared = *f.declared_stall;
        r.stall_after = 0;
        return r;
    }
    if (f.chunked) {
        std::string body = "GIF89a";
        body.resize(std::max(body.size(), *f.chunked), '\0');
        // The body ends at exactly the configured size: 10 gives the six header bytes and four
        // zeros, 3 gives just "GIF".
        body.resize(*f.chunked);
        http::Reply r{200, std::move(body), "image/gif"};
        r.chunked = true;
        return r;
    }
    auto it = files_.find(name);
    if (it == files_.end()) return http::error(404, "no such GIF media");
    return http::Reply{200, wexa_base::to_string(it->second->data), it->second->content_type};
}

void GifService::set_faults(const GifFaults& faults) {
    std::lock_guard l(mu_);
    faults_ = faults;
}

}  // namespace wexa_home
