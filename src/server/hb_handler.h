// Takes the job server's heartbeat answer (type 12). Made by the handler registry; link thread.
#pragma once

#include <cstdint>

#include "common/tlv_package.h"
#include "server/handler.h"

namespace server {

class HBHandler : public IHandler {
 public:
  // Logs INFO "Server Heart Beat OK" for a type-12 package; the payload is not read. 0.
  int32_t Handle(common::TLVPackage&& pkg) override;
};

}  // namespace server
