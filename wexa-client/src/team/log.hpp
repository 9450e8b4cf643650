// The team log's types together, for code that uses several of them.
#pragma once

#include "wexa-client/src/team/log_chain.hpp"
#include "wexa-client/src/team/log_governance.hpp"
#include "wexa-client/src/team/log_records.hpp"
#include "wexa-client/src/team/log_rules.hpp"
#include "wexa-client/src/team/log_store.hpp"
