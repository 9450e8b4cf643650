// What a home server is started with: its name, signing keys, accounts and pictures.
// Everything secret comes from the config file; nothing is built in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "home/src/faults.hpp"
#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/result.hpp"

namespace wexa_home {

struct SigningKey {
    std::string kid;
    wexa_base::Bytes seed;  // 32-byte Ed25519 seed
};

// A picture the home serves under "/pictures/{name}".
struct Picture {
    std::string name;
    std::string content_type;
    wexa_base::Bytes data;
};

struct Account {
    std::string user;
    std::int64_t user_id = 0;
    std::string password_sha256;        // lower-case hex SHA-256 of the UTF-8 password
    std::optional<std::string> avatar;  // name of a picture offered by "/api/v1/me"
};

struct RouteFault {
    std::string route;  // "POST /v1/send"
    Fault fault;
};

// A key the home starts publishing and signing with at `from` (Unix seconds), as a home rolling its
// key over does; before that moment nobody sees it.
struct KeyRotation {
    SigningKey key;
    std::uint64_t from = 0;
};

// A GIF of the catalogue with its renditions; each is served unsigned under "/v1/gifs/media/".
struct GifFile {
    std::string content_type;  // "image/gif", "image/webp" or "video/mp4"
    wexa_base::Bytes data;
};
struct GifEntry {
    std::string id;  // letters, digits, "-" and "_"
    std::string title;
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    GifFile preview;
    std::optional<GifFile> mp4;
    std::optional<GifFile> gif;
};
struct Gifs {
    bool enabled = false;
    std::optional<std::string> provider;
    std::vector<GifEntry> items;  // the trending order
};

struct Config {
    std::string home;              // needs a dot ("wexa.test")
    std::vector<SigningKey> keys;  // the first one signs; all are published
    std::vector<Account> accounts;
    std::vector<Picture> pictures;
    std::uint64_t attestation_lifetime_s = 30ULL * 86400;
    // The conferencing server the home signs access tokens for; empty: none, and no tokens.
    std::string calls_url;
    std::string calls_key;     // its API key
    std::string calls_secret;  // the key's secret, at least 32 bytes
    std::uint64_t call_token_lifetime_s = 3600;
    std::int64_t first_item_id = (std::int64_t{1} << 53) + 1;  // beyond what a double holds exactly
    std::vector<RouteFault> faults;                            // in force from the start
    // Ed25519 seeds of the key-transparency log's test witnesses; each cosigns every head.
    std::vector<wexa_base::Bytes> witnesses;
    KtFaults kt_faults;  // in force from the start
    // The update tree: "{updates}/{channel}/latest.json" and "{updates}/files/{name}"; empty: none.
    std::string updates;
    std::optional<KeyRotation> rotation;
    Gifs gifs;  // off unless the config has a "gifs" member
    // The data folder: the database and the files of blobs and drops. Empty: everything is kept in
    // memory and lost when the home stops, as in-process tests want.
    std::string data_dir;
};

// Why a conferencing address cannot be served (no key or a short secret); nothing when it can.
std::optional<std::string> calls_refusal(const Config& c);

// Reads the JSON config file text; errors name the offending member.
wexa_base::Result<Config> parse_config(std::string_view text);
// As parse_config; picture files named relative to `base_dir`.
wexa_base::Result<Config> parse_config_in(std::string_view text, const std::string& base_dir);
wexa_base::Result<Config> load_config(const std::string& path);

// For in-process tests: a conferencing address that answers nothing, with a key and a secret drawn
// now, so the home signs tokens.
void test_calls(Config& c);

// A config for in-process tests: the home, a signing key drawn now at random, and accounts with the
// given user names and passwords (user ids from 1 in order).
Config test_config(std::string home, const std::vector<std::pair<std::string, std::string>>& users);

// A picture of exactly `size` bytes that starts with the magic bytes of `format`
// ("png", "jpeg", "webp" or "gif"); the rest is zero filler.
wexa_base::Result<Picture> synthetic_picture(std::string name, std::string_view format, std::size_t size);

}  // namespace wexa_home
