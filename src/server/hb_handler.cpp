/*
 * Logs heartbeat answers and silently passes over the other packages the registry offers.
 */
#include "server/hb_handler.h"

#include "common/logger.h"

namespace server {

int32_t HBHandler::Handle(common::TLVPackage&& pkg) {
  if (pkg.GetType() == common::MSG_SERVER_HB) LOG_PRINT(LOG_INFO, "Server Heart Beat OK");
  return 0;
}

}  // namespace server
