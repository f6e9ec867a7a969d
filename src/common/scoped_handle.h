// Owning pointers for objects of C libraries (APR, OpenSSL, curl, stdio): the object is
// released with its library's own call when the owner goes.
#pragma once

#include <memory>

namespace common {

template <auto Release>
struct CallRelease {
  template <typename T>
  void operator()(T* object) const {
    Release(object);
  }
};

// ScopedHandle<apr_pool_t, apr_pool_destroy> pool(raw);
template <typename T, auto Release>
using ScopedHandle = std::unique_ptr<T, CallRelease<Release>>;

}  // namespace common
