/*
 * Registers commands on the dispatcher, each with its body in a lambda. A body reads its arguments
 * by name, hands the work to the backup or call code or answers with a fixed value, and returns
 * either a JSON answer or an error text. The lambdas capture nothing, so they may outlive this
 * call and share no state through it.
 */
#include "app/src/bodies.hpp"

#include "app/src/calls/calls.hpp"
#include "app/src/calls/open.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/backup/backup.hpp"
#include "wexa-crypto/src/wipe.hpp"

namespace wexa_app_lib {

void attach_local_bodies(commands::Dispatcher& d) {
    using commands::Answer;
    using commands::Args;
    d.attach("backup_word_suggestions", [](const Args& a) -> wexa_base::Result<Answer, std::string> {
        wexa_base::json::Writer w;
        w.begin_array();
        for (const auto& word : wexa_client::backup::word_suggestions(a.text("prefix"))) w.string(word);
        w.end_array();
        return Answer::of_json(w.take());
    });
    d.attach("backup_check_phrase", [](const Args& a) -> wexa_base::Result<Answer, std::string> {
        auto words = wexa_client::backup::parse_phrase(a.text("phrase"));
        // A phrase that does not parse ends here as an error text; words are answered only for one
        // that parsed.
        if (!words) return wexa_base::fail(words.error().to_string());
        wexa_base::json::Writer w;
        w.begin_array();
        // By mutable reference, since the wipe must clear the parsed words themselves and not loop
        // copies. Each word is wiped only after it has been written.
        for (auto& word : *words) {
            w.string(word);
            wexa_crypto::wipe(word);
        }
        w.end_array();
        return Answer::of_json(w.take());
    });
    d.attach("calls_set_vcam", [](const Args&) -> wexa_base::Result<Answer, std::string> {
        return wexa_base::fail(std::string("virtual cameras are a Windows setting"));
    });
    d.attach("calls_vcam", [](const Args&) -> wexa_base::Result<Answer, std::string> {
        // A fixed success rather than an error, so the state can be read here even though
        // calls_set_vcam always fails.
        return Answer::of_json(R"({"supported":false,"on":false,"applied":false,"sources":[]})");
    });
    d.attach("call_engine", [](const Args&) -> wexa_base::Result<Answer, std::string> {
        return Answer::of_json(call_window::call_engine());
    });
    d.attach("call_debug", [](const Args& a) -> wexa_base::Result<Answer, std::string> {
        calls::call_debug(a.text("msg"));
        return Answer::null();
    });
    d.attach("call_report_stats", [](const Args& a) -> wexa_base::Result<Answer, std::string> {
        calls::call_report_stats(a.json("stats"), a.json("state"));
        return Answer::null();
    });
    d.attach("call_take_pending", [](const Args&) -> wexa_base::Result<Answer, std::string> {
        auto pending = calls::take_pending();
        // Nothing pending is a success with null, not an error.
        if (!pending) return Answer::null();
        return Answer::of_json(wexa_base::json::write(*pending));
    });
    d.attach("call_report_support", [](const Args& a) -> wexa_base::Result<Answer, std::string> {
        calls::call_report_support(a.boolean("ok"), a.text("why"), a.text("agent"));
        return Answer::null();
    });
}

}  // namespace wexa_app_lib
