// Symbol lookup past the program's own definitions.
#include "platform/platform.h"

#include <dlfcn.h>

namespace platform {

void* NextDefinition(const char* name) {
  // This layer is linked into the program itself: "next" is after the program.
  return ::dlsym(RTLD_NEXT, name);
}

}  // namespace platform
