/*
 * Sets APR up on first use, so CreatePool works without an earlier InitApr call.
 */
#include "common/startup.h"

#include <apr_general.h>
#include <apr_pools.h>

#include <atomic>
#include <cstdlib>

namespace common {

namespace {
std::atomic<bool> g_apr_ready{false};
}  // namespace

int InitApr() {
  if (g_apr_ready.load(std::memory_order_acquire)) return 0;
  if (apr_initialize() != APR_SUCCESS) return -1;
  std::atexit(apr_terminate);
  // Stored last, so a failed initialise leaves it clear and atexit is reached only after a
  // success.
  g_apr_ready.store(true, std::memory_order_release);
  return 0;
}

apr_pool_t* CreatePool() {
  InitApr();
  apr_pool_t* pool = nullptr;
  return apr_pool_create(&pool, nullptr) == APR_SUCCESS ? pool : nullptr;
}

std::string GetVersion() { return "1.0.2"; }

std::string GetVersionText() { return "Agent version:" + GetVersion(); }

}  // namespace common
