// A receiver of the packages the job-server link takes in. Every handler is offered every
// package and picks the types it answers.
#pragma once

#include <cstdint>

#include "common/tlv_package.h"

namespace server {

class IHandler {
 public:
  virtual ~IHandler() = default;
  // Link thread, inside the link's receive callback. pkg stays the link's and lives for the
  // call only: a handler takes what it keeps, without copying the whole frame. The result is
  // not read.
  virtual int32_t Handle(const common::TLVPackage& pkg) = 0;
};

}  // namespace server
