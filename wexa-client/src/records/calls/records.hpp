// Call records shared by the calls feature: the signal carried in "call" payloads and the view of a call
// that the front end receives.
#pragma once

#include "wexa-base/src/json_fields.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wexa_base::json {
class Scanner;
}

namespace wexa_client::calls {

namespace json = wexa_base::json;

enum class SignalKind : std::uint8_t { ring, accept, decline, busy, hangup };

// The signal's kind as a tag; an unknown one is refused with the five kinds it could have been.
struct KindCodec {
    static void write(json::Writer& w, SignalKind kind);
    static json::Status read(const json::Value& v, SignalKind& out);
    static bool parse(json::Scanner& s, SignalKind& out);
};

enum class CallState : std::uint8_t { outgoing, ringing, active, ended };

struct Signal {
    SignalKind kind = SignalKind::ring;
    std::string call;
    std::uint64_t ts = 0;
    bool video = false;
    std::optional<std::string> room;
    std::optional<std::string> pid;
    bool rec = false;

    WEXA_JSON_OUT_OF_LINE(Signal);
    bool operator==(const Signal&) const = default;
};

struct CallPeer {
    std::string pid;
    std::string device;
    std::string account;
    bool rec_notice = false;

    WEXA_JSON_OUT_OF_LINE(CallPeer);
    bool operator==(const CallPeer&) const = default;
};

struct CallRecorder {
    std::string device;
    std::string account;

    WEXA_JSON_OUT_OF_LINE(CallRecorder);
    bool operator==(const CallRecorder&) const = default;
};

// Only written (to the front end and the call window); the reader exists for tests and tools.
struct CallInfo {
    std::string id;
    std::string conversation;
    std::string title;
    bool video = false;
    bool group = false;
    CallState state = CallState::outgoing;
    std::optional<std::string> reason;
    std::string initiator;
    std::vector<CallPeer> participants;
    std::uint64_t ring_until = 0;
    std::uint64_t connected_at = 0;
    std::vector<CallRecorder> recording;

    WEXA_JSON_OUT_OF_LINE(CallInfo);
    bool operator==(const CallInfo&) const = default;
};

}  // namespace wexa_client::calls

template <>
struct wexa_base::json::EnumTags<wexa_client::calls::SignalKind> {
    using E = wexa_client::calls::SignalKind;
    static constexpr std::array<std::pair<E, std::string_view>, 5> tags{{{E::ring, "ring"},
                                                                         {E::accept, "accept"},
                                                                         {E::decline, "decline"},
                                                                         {E::busy, "busy"},
                                                                         {E::hangup, "hangup"}}};
};

template <>
struct wexa_base::json::EnumTags<wexa_client::calls::CallState> {
    using E = wexa_client::calls::CallState;
    static constexpr std::array<std::pair<E, std::string_view>, 4> tags{
        {{E::outgoing, "outgoing"}, {E::ringing, "ringing"}, {E::active, "active"}, {E::ended, "ended"}}};
};
