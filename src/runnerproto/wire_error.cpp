/*
 * Pairs each KV_JSON_DECLARE of the header with its KV_JSON_DEFINE, in the same order, nested
 * records before their holders.
 */
#include "runnerproto/wire_error.h"

namespace kelvara::runnerproto {

KV_JSON_DEFINE(WireDiagnosticExcerpt);
KV_JSON_DEFINE(WireProcessObservation);
KV_JSON_DEFINE(WireProcessDiagnostics);
KV_JSON_DEFINE(WireNormalizedError);
KV_JSON_DEFINE(WireRecovery);
KV_JSON_DEFINE(WireAuthMethod);
KV_JSON_DEFINE(WireError);

}  // namespace kelvara::runnerproto
