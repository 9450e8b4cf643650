// Device linking in progress: this device's offer, its jobs for new devices, and a link it accepted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wexa-base/src/json_fields.hpp"

namespace wexa_client::link {

// A checked request of a new device, waiting for the user to compare codes.
struct Pending {
    std::string device;
    // link_confirm trims the typed code and then requires an exact match with this one.
    std::string code;
    std::string b_public;
    // Taken from the enrolled attestation, not from the request; joins kt.known when the user
    // confirms.
    std::string auth_key;

    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        return std::tuple{j::required("device", &Pending::device), j::required("code", &Pending::code),
                          j::required("b_public", &Pending::b_public),
                          j::required("auth_key", &Pending::auth_key)};
    }
    bool operator==(const Pending&) const = default;
};

// Written by link_offer, completed by link_poll and turned into a Job by link_confirm.
struct Offer {
    // Also the id under which link_poll fetches the answer's drop.
    std::string link_id;
    std::string secret;  // base64 of the offer key's secret half
    // Kept beside the secret because link_poll needs both halves to rebuild the drop key. The JSON
    // field is called "public", a word C++ reserves.
    std::string public_;
    // On the wexa_proto::now() clock; the offer is still good at this very value.
    std::uint64_t expires = 0;
    // Empty until an answer has passed every check in link_poll, so its presence is what
    // link_confirm relies on.
    std::optional<Pending> request;

    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        return std::tuple{j::required("link_id", &Offer::link_id), j::required("secret", &Offer::secret),
                          j::required("public", &Offer::public_), j::required("expires", &Offer::expires),
                          j::optional("request", &Offer::request, j::Omit::never)};
    }
    bool operator==(const Offer&) const = default;
};

// Made by link_confirm from a Pending whose code matched, and self-contained, since the offer is
// cleared in the same call.
struct Job {
    std::string device;
    std::string b_public;
    // Names the kept chunks that forget_chunks removes when a newer job for the device takes over.
    std::string link_id;
    std::vector<std::string> todo;  // conversations the new device still has to join
    std::uint64_t total = 0;
    bool bundle_sent = false;

    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        return std::tuple{
            j::required("device", &Job::device),   j::required("b_public", &Job::b_public),
            j::required("link_id", &Job::link_id), j::required("todo", &Job::todo),
            j::required("total", &Job::total),     j::required("bundle_sent", &Job::bundle_sent)};
    }
    bool operator==(const Job&) const = default;
};

// Has the key fields of Offer under the same JSON names, but no request.
struct Incoming {
    std::string link_id;
    std::string secret;
    std::string public_;
    std::string a_device;
    std::uint64_t expires = 0;

    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        return std::tuple{j::required("link_id", &Incoming::link_id),
                          j::required("secret", &Incoming::secret), j::required("public", &Incoming::public_),
                          j::required("a_device", &Incoming::a_device),
                          j::required("expires", &Incoming::expires)};
    }
    bool operator==(const Incoming&) const = default;
};

// Holds one offer at most, while jobs can run for several devices at once, one for each device.
// The offer and the jobs are independent: a new or cancelled offer leaves the jobs as they are.
struct LinkState {
    std::optional<Offer> offer;
    std::vector<Job> jobs;
    std::optional<Incoming> incoming;

    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        return std::tuple{j::optional("offer", &LinkState::offer, j::Omit::never),
                          j::defaulted("jobs", &LinkState::jobs),
                          j::optional("incoming", &LinkState::incoming, j::Omit::never)};
    }
    bool operator==(const LinkState&) const = default;
};

}  // namespace wexa_client::link
