// The member tables and codecs of the records of message.hpp.
#include "wexa-client/src/records/message.hpp"

#include "wexa-base/src/json_boxed.hpp"
#include "wexa-base/src/json_sparse.hpp"

// Maps the JSON text of a message to the members of Message: each entry ties one key to a pointer
// to member, and the helper around it picks how that key is read and when it is left out. The five
// leading keys are the required ones; the rest may be missing from the text. The body has to stand
// before any code that uses the table, since its return type is deduced, so the codec line comes
// last.
constexpr auto wexa_client::Message::json_fields() {
    using json::lenient;
    using json::Omit;
    using json::required;
    using M = Message;
    // The strings are the format: a changed key no longer finds what was written under the old
    // one, while a member can be renamed freely as long as its key stays.
    return std::tuple{required("id", &M::id),
                      required("from", &M::from),
                      required("body", &M::body),
                      required("ts", &M::ts),
                      required("mine", &M::mine),
                      json::optional("ttl", &M::ttl),
                      lenient("expires_ms", &M::expires_ms, Omit::if_absent),
                      lenient("att", &M::att, Omit::if_absent),
                      lenient("reply", &M::reply, Omit::if_absent),
                      json::defaulted("forwarded", &M::forwarded, Omit::if_default),
                      lenient("reactions", &M::reactions, Omit::if_empty),
                      lenient("delivered", &M::delivered, Omit::if_empty),
                      lenient("read_by", &M::read_by, Omit::if_empty),
                      lenient("system", &M::system, Omit::if_absent),
                      json::defaulted("read", &M::read, Omit::if_default),
                      lenient("thread", &M::thread, Omit::if_absent),
                      lenient("replies", &M::replies, Omit::if_default),
                      lenient("mentions", &M::mentions, Omit::if_empty),
                      lenient("mentions_me", &M::mentions_me, Omit::if_default),
                      lenient("request", &M::request, Omit::if_absent),
                      lenient("answer", &M::answer, Omit::if_absent),
                      lenient("request_blocked", &M::request_blocked, Omit::if_absent),
                      lenient("edited", &M::edited, Omit::if_absent),
                      lenient("deleted", &M::deleted, Omit::if_default),
                      lenient("deleted_by", &M::deleted_by, Omit::if_absent),
                      lenient("undelivered", &M::undelivered, Omit::if_empty),
                      lenient("arrival", &M::arrival, Omit::if_absent),
                      lenient("late_s", &M::late_s, Omit::if_default)};
}
WEXA_JSON_DEFINE(wexa_client::Message);
