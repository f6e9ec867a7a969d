// The timer-queue callbacks of the worker: each takes the object that registered it and
// calls its periodic operation on the timer thread.
#pragma once

namespace server {

// Parameter: the SelfCheck instance. Returns SelfCheck::Check's result.
int OnSelfCheckTimer(void* self_check);

}  // namespace server
