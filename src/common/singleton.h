// The one shared instance of a class per process. Created on first use from any thread,
// never destroyed.
#pragma once

#include <atomic>
#include <cstddef>
#include <new>

#include "common/mutex.h"

namespace common {

template <typename T>
class Singleton {
 public:
  // Never returns null; the first call constructs T. A constructor that throws leaves the
  // instance empty so that a later call tries again.
  static T* GetInstance() {
    T* instance = instance_.load(std::memory_order_acquire);
    if (instance != nullptr) return instance;
    MutexGuard guard(CreationMutex());
    instance = instance_.load(std::memory_order_relaxed);
    if (instance == nullptr) {
      // Fields that T's constructor leaves alone start at zero. The stores are volatile: the
      // compiler would otherwise drop a plain memset as dead before the object's lifetime.
      void* memory = ::operator new(sizeof(T));
      volatile unsigned char* bytes = static_cast<volatile unsigned char*>(memory);
      for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = 0;
      try {
        instance = new (memory) T();
      } catch (...) {
        ::operator delete(memory);
        throw;
      }
      instance_.store(instance, std::memory_order_release);
    }
    return instance;
  }

 private:
  // A function-local static, so that it exists before any first use, whatever the order in
  // which the program's static objects are constructed.
  static Mutex& CreationMutex() {
    static Mutex mutex;
    return mutex;
  }

  static std::atomic<T*> instance_;
};

template <typename T>
std::atomic<T*> Singleton<T>::instance_{nullptr};

}  // namespace common
