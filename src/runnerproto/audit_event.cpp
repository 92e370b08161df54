/*
 * Defines the JSON support that the header declares for AuditEvent.
 */
#include "runnerproto/audit_event.h"

namespace kelvara::runnerproto {

KV_JSON_DEFINE(AuditEvent);

}  // namespace kelvara::runnerproto
