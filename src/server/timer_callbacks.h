// The timer-queue callbacks of the worker: each takes the object that registered it and
// calls its periodic operation on the timer thread, returning that operation's result.
#pragma once

namespace server {

// Parameter: the Master instance. Master::doHB (every 90 s, first after 1 s).
int OnHeartbeatTimer(void* master);
// Parameter: the Master instance. Master::doHW (every 3600 s, first after 10 s).
int OnHardwareTimer(void* master);
// Parameter: the Master instance. Master::ReportPluginStatus; no timer is added for it.
int OnPluginStatusTimer(void* master);
// Parameter: the SelfCheck instance. SelfCheck::Check (every 60 s, first after 30 s).
int OnSelfCheckTimer(void* self_check);

}  // namespace server
