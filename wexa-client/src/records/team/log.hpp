// The team log's types together, for code that uses several of them.
#pragma once

#include "wexa-client/src/records/team/log_chain.hpp"
#include "wexa-client/src/records/team/log_governance.hpp"
#include "wexa-client/src/records/team/log_records.hpp"
#include "wexa-client/src/records/team/log_rules.hpp"
#include "wexa-client/src/records/team/log_store.hpp"
