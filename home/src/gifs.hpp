// The GIF service of the home: a catalogue from the config answered as pages, and its renditions
// served by media path. Searching matches title words; `pos` is an offset into the results.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "home/src/config.hpp"
#include "home/src/faults.hpp"
#include "home/src/http.hpp"

namespace wexa_home {

inline constexpr std::string_view kGifMediaPrefix = "/v1/gifs/media/";

// "{id}_{kind}.{first 8 hex digits of the file's SHA-256}".
std::string gif_media_name(const GifEntry& entry, std::string_view kind, const GifFile& file);

class GifService {
  public:
    explicit GifService(Gifs gifs);

    http::Reply config() const;
    // `query` holds the decoded "limit", "pos" and, for a search, "q".
    http::Reply trending(const std::map<std::string, std::string>& query) const;
    http::Reply search(const std::map<std::string, std::string>& query) const;
    // A rendition by name; the faults shape the answer.
    http::Reply media(const std::string& name) const;

    void set_faults(const GifFaults& faults);

  private:
    http::Reply page(const std::map<std::string, std::string>& query,
                     const std::optional<std::string>& words) const;

    Gifs gifs_;
    std::map<std::string, const GifFile*> files_;  // by media name
    mutable std::mutex mu_;
    GifFaults faults_;
};

}  // namespace wexa_home
