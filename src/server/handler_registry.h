// The handlers of received job-server packages, in a fixed order. One instance per worker
// (Singleton<HandlerRegistry>), made when the first package arrives and never destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/tlv_package.h"
#include "server/handler.h"

namespace server {

class HandlerRegistry {
 public:
  HandlerRegistry();
  HandlerRegistry(const HandlerRegistry&) = delete;
  HandlerRegistry& operator=(const HandlerRegistry&) = delete;

  // Offers pkg to each handler in order (the one of its type may take its payload); their
  // results are ignored. Link thread; returns 0.
  int32_t Dispatch(common::TLVPackage&& pkg);

 private:
  // Written only by the constructor.
  std::vector<std::unique_ptr<IHandler>> handlers_;
};

}  // namespace server
