// The member tables and codecs of the records of backup.hpp.
#include "wexa-client/src/backup/backup.hpp"

#include "wexa-base/src/json.hpp"

// Ties the JSON keys of three backup records to their members and gives each record its JSON code
// from that table. Each member table stands before the macro that uses it, because a function with
// a deduced return type has to be defined before it is called.
constexpr auto wexa_client::backup::Plain::json_fields() {
    namespace j = wexa_base::json;
    // Inner::upload writes this record's text by hand with the same keys in the same order, bundle
    // last, so a change here has to be made there too.
    return std::tuple{j::required("v", &Plain::v), j::required("account", &Plain::account),
                      j::required("created", &Plain::created), j::required("bundle", &Plain::bundle)};
}
WEXA_JSON_DEFINE(wexa_client::backup::Plain);

constexpr auto wexa_client::backup::BackupStatus::json_fields() {
    namespace j = wexa_base::json;
    using S = BackupStatus;
    return std::tuple{
        j::required("enabled", &S::enabled), j::required("phrase_on_device", &S::phrase_on_device),
        j::optional("last_backup", &S::last_backup, j::Omit::never), j::required("bytes", &S::bytes)};
}
WEXA_JSON_DEFINE(wexa_client::backup::BackupStatus);

constexpr auto wexa_client::backup::RestoreSummary::json_fields() {
    namespace j = wexa_base::json;
    using S = RestoreSummary;
    return std::tuple{j::required("conversations", &S::conversations), j::required("messages", &S::messages),
                      j::required("rejoin_requested", &S::rejoin_requested),
                      j::required("backup_created", &S::backup_created)};
}
WEXA_JSON_DEFINE(wexa_client::backup::RestoreSummary);
