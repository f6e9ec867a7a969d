#include "server/timer_callbacks.h"

#include "server/self_check.h"

namespace server {

int OnSelfCheckTimer(void* self_check) { return static_cast<SelfCheck*>(self_check)->Check(); }

}  // namespace server
