#include "common/mutex.h"

#include "common/startup.h"

namespace common {

Mutex::Mutex() { InitApr(); }

}  // namespace common
