// A receiver of the packages the job-server link takes in. Every handler is offered every
// package and picks the types it answers.
#pragma once

#include <cstdint>

#include "common/tlv_package.h"

namespace server {

class IHandler {
 public:
  virtual ~IHandler() = default;
  // Link thread, inside the link's receive callback. pkg lives for the call only; a handler
  // may take the payload of a package of its own type (so that a large frame is released as
  // soon as it is read) and leaves any other package untouched. The result is not read.
  virtual int32_t Handle(common::TLVPackage&& pkg) = 0;
};

}  // namespace server
