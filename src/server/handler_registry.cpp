/*
 * Offers one package to the heartbeat handler, then to the job handler.
 */
#include "server/handler_registry.h"

#include <utility>

#include "server/hb_handler.h"
#include "server/job_handler.h"

namespace server {

HandlerRegistry::HandlerRegistry() {
  handlers_.push_back(std::make_unique<HBHandler>());
  handlers_.push_back(std::make_unique<JobHandler>());
}

int32_t HandlerRegistry::Dispatch(common::TLVPackage&& pkg) {
  // std::move only casts here: both handlers receive the same object, not a copy.
  for (const std::unique_ptr<IHandler>& handler : handlers_) handler->Handle(std::move(pkg));
  return 0;
}

}  // namespace server
