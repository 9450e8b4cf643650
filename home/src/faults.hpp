// Scripted misbehaviour of one route, so client tests can meet every failure a real server shows.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace wexa_home {

struct Fault {
    // Wait this long before anything is answered (headers included).
    std::chrono::milliseconds delay{0};
    // Close the connection without an answer.
    bool close = false;
    // Answer with this status (and `body`) instead of handling the request.
    std::optional<int> status;
    std::string body;
    // Answer with a body that is not JSON (with `status`, or 200).
    bool non_json = false;
    // The handler's answer, its full length declared, but the connection closed after this many
    // body bytes; or stalled after them until the server stops.
    std::optional<std::size_t> cut_after;
    std::optional<std::size_t> stall_after;
    // How many matching requests it applies to; negative: every one.
    int times = -1;
    // Matching requests let through untouched before it applies.
    int skip = 0;
};

// The blob store's misbehaviour (all off by default).
struct BlobFaults {
    std::optional<std::uint64_t> chunk;  // the preferred chunk size creation answers (else 2 MiB)
    bool bad_id = false;                 // creation names a blob id that is not 64 hex characters
    // What a put answers as "received": the truth; the length before the put (nothing kept); only
    // the first half of the bytes kept and counted; one byte more than kept; the count as a string.
    enum class Received { honest, stalled, smaller, larger, text } received = Received::honest;
    bool ignore_range = false;  // a ranged GET answers the whole blob with 200
    // A ranged GET answers the first half of the range, nothing, or the range and 4096 bytes beyond.
    enum class Window { exact, short_window, empty, long_window } window = Window::exact;
    bool operator==(const BlobFaults&) const = default;
};

// The GIF media route's misbehaviour (all off by default).
struct GifFaults {
    // Declares this Content-Length, then sends nothing until the server stops.
    std::optional<std::size_t> declared_stall;
    // A chunked body of this many bytes (a GIF header, then filler), no length declared.
    std::optional<std::size_t> chunked;
    // A 302 to the catalogue's first preview.
    bool redirect = false;
    bool operator==(const GifFaults&) const = default;
};

// The key-transparency log's lies.
struct KtFaults {
    bool forked = false;     // an earlier leaf replaced: later heads do not extend earlier ones
    bool stale = false;      // the head stays at the size it had when this was set
    bool backwards = false;  // the head is one leaf smaller than the log
    bool bad_proof = false;  // one byte flipped in every inclusion and consistency proof
    enum class Witness { ok, dropped, unknown_key, bad_signature } witness = Witness::ok;
    bool gap = false;          // a leaves page skips its second leaf
    bool substituted = false;  // a leaves page carries an altered copy of its first leaf
    bool operator==(const KtFaults&) const = default;
};

}  // namespace wexa_home
