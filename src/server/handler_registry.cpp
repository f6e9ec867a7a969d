#include "server/handler_registry.h"

#include "server/hb_handler.h"
#include "server/job_handler.h"

namespace server {

HandlerRegistry::HandlerRegistry() {
  handlers_.push_back(std::make_unique<HBHandler>());
  handlers_.push_back(std::make_unique<JobHandler>());
}

int32_t HandlerRegistry::Dispatch(const common::TLVPackage& pkg) {
  for (const std::unique_ptr<IHandler>& handler : handlers_) handler->Handle(pkg);
  return 0;
}

}  // namespace server
