#include "server/handler_registry.h"

namespace server {

HandlerRegistry::HandlerRegistry() {}

int32_t HandlerRegistry::Dispatch(const common::TLVPackage& pkg) {
  for (const std::unique_ptr<IHandler>& handler : handlers_) handler->Handle(pkg);
  return 0;
}

}  // namespace server
