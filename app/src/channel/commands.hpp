// The command channel's native end: the vocabulary of commands the page may call, argument
// decoding by key, and dispatch to bodies either on the job pool or on the calling (main) thread.
#pragma once

#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/result.hpp"
#include "wexa-base/src/runtime.hpp"

#include "wexa-base/src/json.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wexa_app_lib::commands {

enum class Mode { Task, Sync };
enum class ArgType { Text, Bool, U64, U32, Size, TextList, Json, Named };
enum class ResultKind { Json, Raw, RawBody };

// Values a body gets from the shell rather than from the page (documentation of the table; bodies
// capture what they need when attached).
enum Receives : std::uint8_t { kS = 1, kH = 2, kG = 4, kR = 8, kU = 16 };

struct ArgSpec {
    std::string_view key;
    ArgType type;
    bool optional;
    std::string_view named = {};  // the record type of a Named argument
};

struct CommandSpec {
    std::string_view name;
    Mode mode;
    ResultKind result;
    std::uint8_t receives;
    std::vector<ArgSpec> args;
};

// All commands, in table order.
const std::vector<CommandSpec>& table();
// Exact, case-sensitive lookup; nullptr for an unknown name.
const CommandSpec* find(std::string_view name);

// The text of a refused argument; names the key and the command.
std::string invalid_args(std::string_view command, std::string_view key, std::string_view why);

using Json = wexa_base::json::Value;

// Arguments decoded and checked against the command's specification; accessors only see declared keys.
class Args {
  public:
    const std::string& text(std::string_view key) const;
    std::optional<std::string> opt_text(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::optional<bool> opt_boolean(std::string_view key) const;
    std::uint64_t u64(std::string_view key) const;
    std::optional<std::uint64_t> opt_u64(std::string_view key) const;
    const std::vector<std::string>& texts(std::string_view key) const;
    // JSON value and Named arguments; null when an optional one is absent.
    const Json& json(std::string_view key) const;
    bool has(std::string_view key) const;

    // Raw-body commands.
    wexa_base::ByteView body() const { return body_; }
    std::optional<std::string> header(std::string_view name) const;

    const std::string& command() const { return command_; }

  private:
    friend wexa_base::Result<Args, std::string> decode(const CommandSpec&, std::string_view, wexa_base::Bytes,
                                                       std::vector<std::pair<std::string, std::string>>);
    // Wiped when freed: a slot may hold a password or a recovery phrase.
    struct Slot {
        Slot() = default;
        Slot(const Slot&) = default;
        Slot(Slot&&) = default;
        Slot& operator=(const Slot&) = default;
        Slot& operator=(Slot&&) = default;
        ~Slot();
        std::string_view key;
        bool present = false;
        std::string text;
        bool flag = false;
        std::uint64_t number = 0;
        std::vector<std::string> list;
        Json value;
    };
    const Slot* slot(std::string_view key) const;

    std::string command_;
    std::vector<Slot> slots_;
    wexa_base::Bytes body_;
    std::vector<std::pair<std::string, std::string>> headers_;
};

// Decodes a request's JSON argument object (or raw body) by the command's specification.
wexa_base::Result<Args, std::string> decode(const CommandSpec& spec, std::string_view args_json,
                                            wexa_base::Bytes body = {},
                                            std::vector<std::pair<std::string, std::string>> headers = {});

// A body's value: nothing (JSON null), JSON text, or raw bytes for the chunked readers.
struct Answer {
    enum class Kind { Null, Value, Raw } kind = Kind::Null;
    std::string json;
    wexa_base::Bytes raw;

    static Answer null() { return {}; }
    static Answer of_json(std::string text) { return {Kind::Value, std::move(text), {}}; }
    static Answer of_raw(wexa_base::Bytes bytes) { return {Kind::Raw, {}, std::move(bytes)}; }
};

using Body = std::function<wexa_base::Result<Answer, std::string>(const Args&)>;

struct Request {
    std::string name;
    std::string args_json;  // a JSON object; empty counts as {}
    wexa_base::Bytes body;  // raw-body commands
    std::vector<std::pair<std::string, std::string>> headers;
};

// What goes back to the page: JSON text, raw bytes, or an error text.
struct Reply {
    bool ok = true;
    bool raw = false;
    std::string text;
    wexa_base::Bytes bytes;
};
using Responder = std::function<void(Reply)>;

inline constexpr std::string_view kNotAvailable = "not available in this build";

class Dispatcher {
  public:
    // Task commands run on `pool`; sync ones on the thread that calls dispatch().
    explicit Dispatcher(wexa_base::rt::JobPool& pool);

    // Attaches the body of a command of the table; an unknown name is a programming error (throws).
    void attach(std::string_view name, Body body);
    bool attached(std::string_view name) const;

    // False when the name is unknown (nothing runs). Otherwise `respond` is called exactly once:
    // before return for sync commands, from a pool thread for task commands.
    bool dispatch(Request req, Responder respond) const;

  private:
    wexa_base::rt::JobPool& pool_;
    std::vector<Body> bodies_;  // by table index
};

}  // namespace wexa_app_lib::commands
