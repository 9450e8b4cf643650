/*
 * Turns the JSON text of a config into a checked Config, or into one error message for the first
 * thing that is wrong. load_config reads a file and hands its text and folder to parse_config_in,
 * which walks the top-level members and leaves pictures, GIFs and faults to the small readers
 * above it. A failing reader ends the parse, so a caller gets a whole Config or none. Relative
 * names of picture files, GIF files and the data folder are resolved against the same base folder.
 * test_config and test_calls fill a Config directly, without going through JSON or its checks.
 */
#include "home/src/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "home/src/codec.hpp"
#include "wexa-base/src/ascii.hpp"
#include "wexa-base/src/json.hpp"

namespace wexa_home {
namespace {

using nlohmann::json;
using wexa_base::fail;
using wexa_base::Result;

// The member is required: missing, null and wrongly typed values give the same error. An empty
// string passes, so callers that need more must check it themselves. The `where` text names the
// entry in the message.
Result<std::string> text_member(const json& o, const char* key, std::string_view where) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string())
        return fail(fmt::format("config: {}: \"{}\" must be a string", where, key));
    return it->get<std::string>();
}

// The fallback is used when the key is absent; a null or a fraction such as 1.5 is an error, not a
// default.
template <class T>
Result<T> int_member(const json& o, const char* key, std::string_view where, T fallback) {
    auto it = o.find(key);
    if (it == o.end()) return fallback;
    if (!it->is_number_integer())
        return fail(fmt::format("config: {}: \"{}\" must be an integer", where, key));
    // The JSON library stores a non-negative literal as unsigned and a negative one as signed, so
    // this test alone tells 5 from -5 before the value is converted.
    if constexpr (std::is_unsigned_v<T>) {
        if (it->is_number_unsigned()) return it->get<T>();
        return fail(fmt::format("config: {}: \"{}\" must not be negative", where, key));
    } else {
        // A literal above INT64_MAX is held as unsigned and would turn negative when read as a
        // signed number. 9223372036854775808 is refused here, while 9223372036854775807 passes.
        if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(INT64_MAX))
            return fail(fmt::format("config: {}: \"{}\" is out of range", where, key));
        return it->get<T>();
    }
}

bool is_lower_hex(std::string_view s, std::size_t len) {
    return s.size() == len && wexa_base::ascii::is_lower_hex(s);
}

// An absolute name is used as it stands; a relative one is looked up in `dir`, not in the working
// directory. Binary mode keeps the bytes unchanged on platforms that translate line ends, and an
// empty file gives an empty string, not an error.
Result<std::string> read_file(const std::filesystem::path& dir, const std::string& name,
                              std::string_view where) {
    std::filesystem::path path = name;
    if (path.is_relative()) path = dir / path;
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(fmt::format("config: {}: cannot read {}", where, path.string()));
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// An entry takes one of two forms. With "file" the bytes come from disk, "content_type" is
// required and "format" and "bytes" are not looked at; without it a filler picture is made from
// "format" and "bytes", 1024 bytes by default.
Result<Picture> read_picture(const json& p, const std::filesystem::path& dir) {
    if (!p.is_object()) return fail(std::string("config: pictures: each entry must be an object"));
    WEXA_TRY(auto name, text_member(p, "name", "picture"));
    if (auto f = p.find("file"); f != p.end()) {
        if (!f->is_string()) return fail(fmt::format("config: picture {}: \"file\" must be a string", name));
        WEXA_TRY(auto data, read_file(dir, f->get<std::string>(), "picture " + name));
        WEXA_TRY(auto type, text_member(p, "content_type", "picture " + name));
        return Picture{name, type, wexa_base::to_bytes(data)};
    }
    WEXA_TRY(auto format, text_member(p, "format", "picture " + name));
    WEXA_TRY(auto size, int_member<std::uint64_t>(p, "bytes", "picture " + name, 1024));
    // The limit is 64 MiB, 67108864 bytes, and that size itself still passes. It is tested before
    // synthetic_picture allocates the buffer, so a mistyped size ends in an error and not in a
    // huge allocation.
    if (size > 64ULL << 20) return fail(fmt::format("config: picture {}: too large", name));
    return synthetic_picture(name, format, size);
}

// A rendition named by its file; the type follows from the name's ending.
Result<GifFile> read_gif_file(const std::string& name, const std::filesystem::path& dir,
                              std::string_view where) {
    static const std::pair<std::string_view, std::string_view> types[] = {
        {".gif", "image/gif"}, {".webp", "image/webp"}, {".mp4", "video/mp4"}};
    // The ending is compared with its case, so "cat.gif" is accepted and "cat.GIF" is not. The
    // bytes are not inspected, and a name with another ending is refused without opening the file.
    for (const auto& [ending, type] : types) {
        if (!name.ends_with(ending)) continue;
        WEXA_TRY(auto data, read_file(dir, name, where));
        return GifFile{std::string(type), wexa_base::to_bytes(data)};
    }
    return fail(fmt::format("config: {}: {} is not a .gif, .webp or .mp4 file", where, name));
}

// The ranges are spelled out, so the answer does not depend on the locale and bytes outside ASCII
// fail. An empty id and one of 65 characters are refused too.
bool gif_id_ok(std::string_view id) {
    return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_';
    });
}

// Items are read and checked even when "enabled" is false or absent, so a broken entry stops the
// parse of a catalogue that is switched off.
Result<Gifs> read_gifs(const json& g, const std::filesystem::path& dir) {
    if (!g.is_object()) return fail(std::string("config: \"gifs\" must be an object"));
    Gifs out;
    if (auto e = g.find("enabled"); e != g.end()) {
        if (!e->is_boolean()) return fail(std::string("config: gifs: \"enabled\" must be true or false"));
        out.enabled = e->get<bool>();
    }
    // A null provider counts as absent and leaves the optional empty; a value of another type than
    // string is an error.
    if (auto p = g.find("provider"); p != g.end() && !p->is_null()) {
        WEXA_TRY(out.provider, text_member(g, "provider", "gifs"));
    }
    auto items = g.find("items");
    // The list may be left out; the switch and the provider read so far are still returned.
    if (items == g.end()) return out;
    if (!items->is_array()) return fail(std::string("config: gifs: \"items\" must be an array"));
    for (const auto& i : *items) {
        if (!i.is_object()) return fail(std::string("config: gifs: each item must be an object"));
        GifEntry e;
        WEXA_TRY(e.id, text_member(i, "id", "gif"));
        const std::string where = "gif " + e.id;
        if (!gif_id_ok(e.id))
            return fail(fmt::format("config: {}: \"id\" must be 1 to 64 of A-Z a-z 0-9 - _", where));
        if (i.contains("title")) {
            WEXA_TRY(e.title, text_member(i, "title", where));
        }
        // Both sizes are read as 64-bit numbers and then held to 32 bits, since the narrowing cast
        // would otherwise wrap: 4294967296 would become 0. A missing size stays 0.
        for (auto [key, at] : {std::pair{"w", &e.w}, {"h", &e.h}}) {
            WEXA_TRY(auto n, int_member<std::uint64_t>(i, key, where, 0));
            if (n > UINT32_MAX) return fail(fmt::format("config: {}: \"{}\" is out of range", where, key));
            *at = static_cast<std::uint32_t>(n);
        }
        WEXA_TRY(auto preview, text_member(i, "preview", where));
        WEXA_TRY(e.preview, read_gif_file(preview, dir, where));
        // Either rendition may be absent or null, which leaves its optional empty. The check after
        // the loop wants at least one of them, because the preview alone does not make an entry.
        for (auto [key, at] : {std::pair{"mp4", &e.mp4}, {"gif", &e.gif}}) {
            if (!i.contains(key) || i[key].is_null()) continue;
            WEXA_TRY(auto name, text_member(i, key, where));
            WEXA_TRY(*at, read_gif_file(name, dir, where));
        }
        if (!e.mp4 && !e.gif) return fail(fmt::format("config: {}: needs \"mp4\" or \"gif\"", where));
        out.items.push_back(std::move(e));
    }
    return out;
}

// Members that are left out keep the defaults of Fault, apart from "delay_ms" and "times", which
// are written on each call with 0 and -1 as their fallbacks.
Result<RouteFault> read_fault(const json& f) {
    if (!f.is_object()) return fail(std::string("config: faults: each entry must be an object"));
    RouteFault rf;
    WEXA_TRY(rf.route, text_member(f, "route", "fault"));
    const std::string where = "fault " + rf.route;
    WEXA_TRY(auto delay, int_member<std::uint64_t>(f, "delay_ms", where, 0));
    rf.fault.delay = std::chrono::milliseconds(delay);
    WEXA_TRY(auto times, int_member<std::int64_t>(f, "times", where, -1));
    // The value is clamped before it is narrowed to int, so an extreme number keeps its meaning:
    // -5 becomes -1, and 3000000000 becomes 2147483647 instead of wrapping.
    rf.fault.times = static_cast<int>(std::clamp<std::int64_t>(times, -1, INT32_MAX));
    if (f.contains("status")) {
        // The key is known to be present, so the fallback 0 is not reached here; a written 0 fails
        // the range test below.
        WEXA_TRY(auto status, int_member<std::uint64_t>(f, "status", where, 0));
        if (status < 100 || status > 599)
            return fail(fmt::format("config: {}: \"status\" must be 100 to 599", where));
        rf.fault.status = static_cast<int>(status);
    }
    if (f.contains("body")) {
        WEXA_TRY(rf.fault.body, text_member(f, "body", where));
    }
    for (auto [key, flag] : {std::pair{"close", &rf.fault.close}, {"non_json", &rf.fault.non_json}}) {
        auto it = f.find(key);
        if (it == f.end()) continue;
        if (!it->is_boolean())
            return fail(fmt::format("config: {}: \"{}\" must be true or false", where, key));
        *flag = it->get<bool>();
    }
    // The fields are touched when their key is present, so leaving a key out stays distinct from
    // writing 0.
    for (auto [key, at] :
         {std::pair{"cut_after", &rf.fault.cut_after}, {"stall_after", &rf.fault.stall_after}}) {
        if (!f.contains(key)) continue;
        WEXA_TRY(auto n, int_member<std::uint64_t>(f, key, where, 0));
        *at = static_cast<std::size_t>(n);
    }
    return rf;
}

// The table ties each JSON name to a member of KtFaults through a member pointer, so a further
// boolean switch needs one more row and no new code. Names that are not in the table are ignored.
Result<KtFaults> read_kt_faults(const json& o) {
    if (!o.is_object()) return fail(std::string("config: \"kt_faults\" must be an object"));
    KtFaults f;
    const std::pair<const char*, bool KtFaults::*> switches[] = {{"forked", &KtFaults::forked},
                                                                 {"stale", &KtFaults::stale},
                                                                 {"backwards", &KtFaults::backwards},
                                                                 {"bad_proof", &KtFaults::bad_proof},
                                                                 {"gap", &KtFaults::gap},
                                                                 {"substituted", &KtFaults::substituted}};
    for (const auto& [key, member] : switches) {
        if (auto v = o.find(key); v != o.end()) {
            if (!v->is_boolean())
                return fail(fmt::format("config: kt_faults: \"{}\" must be a boolean", key));
            f.*member = v->get<bool>();
        }
    }
    if (auto w = o.find("witness"); w != o.end()) {
        // A value that is not a string, null included, becomes the empty string, matches none of
        // the names and so ends in the same error as an unknown name.
        const std::string v = w->is_string() ? w->get<std::string>() : "";
        if (v == "dropped")
            f.witness = KtFaults::Witness::dropped;
        else if (v == "unknown_key")
            f.witness = KtFaults::Witness::unknown_key;
        else if (v == "bad_signature")
            f.witness = KtFaults::Witness::bad_signature;
        else
            return fail(std::string(
                "config: kt_faults: \"witness\" must be \"dropped\", \"unknown_key\" or \"bad_signature\""));
    }
    return f;
}

}  // namespace

// The caller bounds `size`, since the whole picture is built in memory. The result has the right
// opening bytes and type but no image data that a decoder could show.
Result<Picture> synthetic_picture(std::string name, std::string_view format, std::size_t size) {
    wexa_base::Bytes magic;
    std::string type;
    if (format == "png") {
        magic = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
        type = "image/png";
    } else if (format == "jpeg") {
        magic = {0xff, 0xd8, 0xff, 0xe0};
        type = "image/jpeg";
    } else if (format == "webp") {
        magic = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
        type = "image/webp";
    } else if (format == "gif") {
        magic = wexa_base::to_bytes("GIF89a");
        type = "image/gif";
    } else {
        return fail(fmt::format("config: picture {}: unknown format {}", name, format));
    }
    // Without this test the resize below would cut the magic bytes short. A "webp" header has 12
    // bytes, so size 10 fails, while size 12 gives the header with no filler.
    if (size < magic.size()) return fail(fmt::format("config: picture {}: smaller than its header", name));
    magic.resize(size, 0);
    return Picture{std::move(name), std::move(type), std::move(magic)};
}

Result<Config> parse_config(std::string_view text) {
    return parse_config_in(text, ".");
}

// Members are read in a fixed order, so a text with several mistakes reports the first one in that
// order. Unknown members are ignored.
Result<Config> parse_config_in(std::string_view text, const std::string& base_dir) {
    // The last argument turns exceptions off: malformed text comes back as a discarded value,
    // which the next line reports as an ordinary error.
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return fail(std::string("config: not a JSON object"));
    Config c;
    WEXA_TRY(c.home, text_member(j, "home", "top level"));
    if (c.home.find('.') == std::string::npos) return fail(std::string("config: \"home\" needs a dot"));

    // At least one key is needed because the first one signs. The order of the array is kept, so
    // moving an entry to the front changes the signing key.
    auto keys = j.find("keys");
    if (keys == j.end() || !keys->is_array() || keys->empty())
        return fail(std::string("config: \"keys\" must be a non-empty array"));
    for (const auto& k : *keys) {
        if (!k.is_object()) return fail(std::string("config: keys: each entry must be an object"));
        WEXA_TRY(auto kid, text_member(k, "kid", "key"));
        WEXA_TRY(auto seed_b64, text_member(k, "seed", "key " + kid));
        auto seed = codec::unb64(seed_b64);
        // The length is that of the decoded bytes, not of the text: 32 bytes are 44 base64
        // characters with padding. The message names the kid and leaves the seed out.
        if (!seed || seed->size() != 32)
            return fail(fmt::format("config: key {}: \"seed\" must be base64 of 32 bytes", kid));
        c.keys.push_back({kid, std::move(*seed)});
    }

    std::filesystem::path dir = base_dir;
    if (auto p = j.find("pictures"); p != j.end()) {
        if (!p->is_array()) return fail(std::string("config: \"pictures\" must be an array"));
        for (const auto& e : *p) {
            WEXA_TRY(auto pic, read_picture(e, dir));
            c.pictures.push_back(std::move(pic));
        }
    }

    // The member must be present, but an empty array is accepted and gives a home without
    // accounts.
    auto accounts = j.find("accounts");
    if (accounts == j.end() || !accounts->is_array())
        return fail(std::string("config: \"accounts\" must be an array"));
    for (const auto& a : *accounts) {
        if (!a.is_object()) return fail(std::string("config: accounts: each entry must be an object"));
        Account acc;
        WEXA_TRY(acc.user, text_member(a, "user", "account"));
        WEXA_TRY(acc.user_id, int_member<std::int64_t>(a, "user_id", "account " + acc.user, 0));
        WEXA_TRY(acc.password_sha256, text_member(a, "password_sha256", "account " + acc.user));
        // Only the lower-case form is accepted, so one hash has one spelling and can be compared
        // as plain text.
        if (!is_lower_hex(acc.password_sha256, 64))
            return fail(fmt::format(
                "config: account {}: \"password_sha256\" must be 64 lower-case hex digits", acc.user));
        if (auto av = a.find("avatar"); av != a.end() && !av->is_null()) {
            if (!av->is_string())
                return fail(fmt::format("config: account {}: \"avatar\" must be a string", acc.user));
            acc.avatar = av->get<std::string>();
        }
        c.accounts.push_back(std::move(acc));
    }

    // The value already in the Config is passed as the fallback, so its defaults live in the
    // struct alone. Without this member the lifetime stays 30 * 86400 = 2592000 seconds.
    WEXA_TRY(c.attestation_lifetime_s,
             int_member<std::uint64_t>(j, "attestation_lifetime_s", "top level", c.attestation_lifetime_s));
    WEXA_TRY(c.call_token_lifetime_s,
             int_member<std::uint64_t>(j, "call_token_lifetime_s", "top level", c.call_token_lifetime_s));
    WEXA_TRY(c.first_item_id, int_member<std::int64_t>(j, "first_item_id", "top level", c.first_item_id));
    if (auto f = j.find("faults"); f != j.end()) {
        if (!f->is_array()) return fail(std::string("config: \"faults\" must be an array"));
        for (const auto& e : *f) {
            WEXA_TRY(auto rf, read_fault(e));
            c.faults.push_back(std::move(rf));
        }
    }
    if (auto w = j.find("witnesses"); w != j.end()) {
        if (!w->is_array()) return fail(std::string("config: \"witnesses\" must be an array"));
        for (const auto& e : *w) {
            // An entry that is not a string is treated like undecodable base64, so both reach the
            // one error below.
            auto seed = e.is_string() ? codec::unb64(e.get<std::string>()) : std::nullopt;
            if (!seed || seed->size() != 32)
                return fail(std::string("config: witnesses: each entry must be base64 of a 32-byte seed"));
            c.witnesses.push_back(std::move(*seed));
        }
    }
    if (auto k = j.find("kt_faults"); k != j.end()) {
        WEXA_TRY(c.kt_faults, read_kt_faults(*k));
    }
    if (auto r = j.find("rotation"); r != j.end()) {
        if (!r->is_object()) return fail(std::string("config: \"rotation\" must be an object"));
        WEXA_TRY(auto kid, text_member(*r, "kid", "rotation"));
        WEXA_TRY(auto seed_b64, text_member(*r, "seed", "rotation"));
        auto seed = codec::unb64(seed_b64);
        if (!seed || seed->size() != 32)
            return fail(std::string("config: rotation: \"seed\" must be base64 of 32 bytes"));
        // Without "from" the moment is 0, the start of Unix time, so the rotation is already due.
        WEXA_TRY(auto from, int_member<std::uint64_t>(*r, "from", "rotation", 0));
        c.rotation = KeyRotation{{kid, std::move(*seed)}, from};
    }
    for (auto [key, at] : {std::pair{"calls_url", &c.calls_url},
                           {"calls_key", &c.calls_key},
                           {"calls_secret", &c.calls_secret}}) {
        if (j.contains(key)) {
            WEXA_TRY(*at, text_member(j, key, "top level"));
        }
    }
    // This must follow the loop above, since the rule is about the three members together and they
    // may stand in any order in the JSON.
    if (auto refused = calls_refusal(c)) return fail(*refused);
    if (auto g = j.find("gifs"); g != j.end()) {
        WEXA_TRY(c.gifs, read_gifs(*g, dir));
    }
    if (j.contains("updates")) {
        WEXA_TRY(c.updates, text_member(j, "updates", "top level"));
    }
    if (j.contains("data_dir")) {
        WEXA_TRY(auto data, text_member(j, "data_dir", "top level"));
        // An empty name is refused because an empty data_dir in Config means keeping everything in
        // memory. To get that, the member is left out.
        if (data.empty()) return fail(std::string("config: \"data_dir\" must name a folder"));
        std::filesystem::path p = data;
        // A relative folder is joined to the config's own folder: "data" in a config read from
        // /srv/home.json becomes /srv/data.
        c.data_dir = (p.is_relative() ? dir / p : p).string();
    }
    return c;
}

// An empty address ends the check at once, so a key or secret without an address is not an error.
// With an address the secret is measured in bytes as written: 31 are refused, 32 pass.
std::optional<std::string> calls_refusal(const Config& c) {
    if (c.calls_url.empty()) return std::nullopt;
    if (c.calls_key.empty() || c.calls_secret.empty())
        return std::string(
            "config: \"calls_url\" needs \"calls_key\" and \"calls_secret\" to sign its tokens");
    // HS256 wants a key no shorter than its hash.
    if (c.calls_secret.size() < 32) return std::string("config: \"calls_secret\" must be at least 32 bytes");
    return std::nullopt;
}

// The .invalid ending is reserved and resolves to no host. The three values are set together so
// that they satisfy calls_refusal.
void test_calls(Config& c) {
    c.calls_url = "wss://calls.invalid";
    c.calls_key = "test-key";
    c.calls_secret = codec::random_hex(32);
}

// The keys, witnesses and call secret are drawn anew on each call, so two configs do not share
// them. data_dir stays empty, which keeps such a home in memory.
Config test_config(std::string home, const std::vector<std::pair<std::string, std::string>>& users) {
    Config c;
    c.home = std::move(home);
    c.keys.push_back({"test-" + codec::random_hex(4), codec::random_bytes(32)});
    for (int i = 0; i < 2; ++i) c.witnesses.push_back(codec::random_bytes(32));
    test_calls(c);
    std::int64_t id = 1;
    for (const auto& [user, password] : users)
        c.accounts.push_back({user, id++, codec::sha256_hex(wexa_base::as_bytes(password)), std::nullopt});
    return c;
}

Result<Config> load_config(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(fmt::format("config: cannot read {}", path));
    std::ostringstream ss;
    ss << in.rdbuf();
    // A bare file name has an empty parent path, which stands for the working directory and is
    // passed on as ".".
    auto dir = std::filesystem::path(path).parent_path();
    return parse_config_in(ss.str(), dir.empty() ? "." : dir.string());
}

}  // namespace wexa_home
