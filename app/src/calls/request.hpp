// Reading the call window's requests: the target's pieces, the event cursor, the checks on names and
// tokens, and the owner of a loopback socket. Nothing here touches the bridge's state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wexa_app_lib::call_window {

using Headers = std::vector<std::pair<std::string, std::string>>;

// "/{secret}/{route}/{rest}?{query}": leading slashes dropped, the rest keeps its slashes, no
// percent-decoding.
struct Target {
    std::string_view secret;
    std::string_view route;
    std::string_view rest;
    std::string_view query;
};
Target split_target(std::string_view target);

// The first "since=" piece of the query as an unsigned decimal ("+" allowed); 0 when missing or bad.
std::uint64_t since(std::string_view query);

// The first header of that name, ignoring ASCII case.
std::optional<std::string_view> header(const Headers& headers, std::string_view name);

// Equal texts, compared without an early exit when the lengths agree.
bool same_secret(std::string_view a, std::string_view b);

// Exactly 32 characters of 0-9, a-f, A-F.
bool rec_token(std::string_view token);

// The call screen's files and nothing else of the front end.
bool ui_allowed(std::string_view rest);

// An IPv4 socket as the kernel's table writes it: the address's bytes in network order.
struct Endpoint {
    std::uint32_t address = 0;  // as read from memory, like the table's hex
    std::uint16_t port = 0;
};

// A socket as the kernel lists it: its owner and its TCP state (1 established, 8 closed by the peer...).
struct SocketRow {
    std::uint32_t uid = 0;
    std::uint8_t state = 0;
};
inline constexpr std::uint8_t kEstablished = 1;

// The /proc/net/tcp row whose local end is `local` and remote end `remote`; nothing when no row
// matches or the text is not such a table.
std::optional<SocketRow> socket_row(std::string_view table, Endpoint local, Endpoint remote);

// "127.0.0.1" and the like; nothing for anything else.
std::optional<std::uint32_t> ipv4(std::string_view text);

}  // namespace wexa_app_lib::call_window
