/*
 * Wraps an MLS-layer error as Crypto, keeping only its display text.
 */
#include "wexa-client/src/records/error.hpp"
#include "wexa-core/src/error.hpp"

namespace wexa_client {

Error::Error(const wexa_core::Error& e) : v_(Crypto{e.to_string()}) {}

}  // namespace wexa_client
