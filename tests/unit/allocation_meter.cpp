#include "allocation_meter.h"

#include <cstdlib>
#include <new>

namespace {

thread_local size_t* t_counted = nullptr;

void* Allocate(std::size_t size) {
  if (t_counted != nullptr) *t_counted += size;
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

namespace testing_support {

AllocationMeter::AllocationMeter() : outer_(t_counted) { t_counted = &bytes_; }

AllocationMeter::~AllocationMeter() {
  t_counted = outer_;
  if (outer_ != nullptr) *outer_ += bytes_;
}

}  // namespace testing_support

// Every variant that the program uses goes through malloc and free, so that new and delete
// stay a pair for the sanitizers.
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
