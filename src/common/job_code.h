// Result codes of a job result or progress package ("code"): the worker's job results and the
// control tool's progress lines use the same values.
#pragma once

#include <cstdint>

namespace common {

enum JOB_CODE : int32_t {
  JOB_SUCCESS = 0,
  JOB_FAILED = -1,
  JOB_RUNNING = -2,
  JOB_TIMEOUT = -100,
};

}  // namespace common
