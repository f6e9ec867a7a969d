// Resource limits a job request may carry (from its "extend" text). Carried with the job and
// handed to the process start, which does not apply them on this system.
#pragma once

#include <cstdint>

namespace common {

struct ResourceLimit {
  int32_t cpu_time = -1;  // -1: not given
  int32_t cpu_percent = -1;
  int32_t memory = -1;
};

}  // namespace common
