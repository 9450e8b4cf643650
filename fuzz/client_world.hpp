// The member's device of the MLS fixtures as a client with no server (its requests go to a closed
// port and fail at once): the state the client-side processing targets start from, put back before
// each input so that one input does not steer the next.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/mls_fixture.hpp"
#include "wexa-base/src/encoding.hpp"
#include "wexa-client/src/net/net.hpp"
#include "wexa-client/src/records/conversation.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-crypto/src/random.hpp"
#include "wexa-proto/src/identity.hpp"

namespace wexa_fuzz {

struct ClientWorld {
    const Fixture* fixture = nullptr;
    std::unique_ptr<wexa_client::Inner> in;
    std::string conversation;          // the fixture's group, as a conversation id
    std::vector<std::string> devices;  // the group's member devices, this one among them

    // The stored group as the fixture has it, and its conversation record only.
    void reset() {
        auto device = fixture->device();
        if (!device) std::abort();
        in->device = std::move(device).value();
        in->messages.clear();
        in->conversations.clear();
        in->welcome_refused.clear();
        wexa_client::ConversationInfo c;
        c.id = conversation;
        c.kind = wexa_client::workspace::ConvKind::group;
        c.active = true;
        for (const auto& d : devices)
            if (auto a = wexa_proto::account_of(d)) c.members.push_back(*a);
        in->conversations[conversation] = c;
    }
};

inline ClientWorld& client_world() {
    static ClientWorld& w = *[] {
        auto* made = new ClientWorld;
        made->fixture = &fixture(kMember);
        std::string tmpl = (std::filesystem::temp_directory_path() / "wexa-fuzz-XXXXXX").string();
        const std::filesystem::path dir = ::mkdtemp(tmpl.data());
        auto device = made->fixture->device();
        if (!device) std::abort();
        const std::string me = made->fixture->identity();
        auto group = device->conversation(made->fixture->at(kGroupId));
        if (!group) std::abort();
        made->devices = group->members();
        made->conversation = wexa_base::hex(made->fixture->at(kGroupId));
        made->in = std::make_unique<wexa_client::Inner>(wexa_client::Inner{
            .device = std::move(device).value(),
            .api = wexa_client::net::Api("http://127.0.0.1:1", me, wexa_client::net::http(),
                                         wexa_proto::DeviceKey::generate()),
            .endpoints = wexa_client::net::Endpoints::assemble("http://127.0.0.1:1", {}),
            .vault = wexa_client::vault::Vault(dir, wexa_crypto::random(32))});
        return made;
    }();
    return w;
}

}  // namespace wexa_fuzz
