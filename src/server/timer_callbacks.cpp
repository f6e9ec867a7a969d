/*
 * Casts the untyped timer argument back to its class without a check, so each callback must be
 * registered with exactly the type it names.
 */
#include "server/timer_callbacks.h"

#include "server/master.h"
#include "server/self_check.h"

namespace server {

int OnHeartbeatTimer(void* master) { return static_cast<Master*>(master)->doHB(); }

int OnHardwareTimer(void* master) { return static_cast<Master*>(master)->doHW(); }

int OnPluginStatusTimer(void* master) { return static_cast<Master*>(master)->ReportPluginStatus(); }

int OnSelfCheckTimer(void* self_check) { return static_cast<SelfCheck*>(self_check)->Check(); }

}  // namespace server
