// A receiver of the packages the job-server link takes in. Every handler is offered every
// package and picks the types it answers.
#pragma once

#include <cstdint>

#include "common/tlv_package.h"

namespace server {

class IHandler {
 public:
  virtual ~IHandler() = default;
  // Link thread, inside the link's receive callback. pkg is the handler's own copy; the
  // result is not read.
  virtual int32_t Handle(common::TLVPackage pkg) = 0;
};

}  // namespace server
