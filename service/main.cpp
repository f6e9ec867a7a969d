// Entry of the service program warden.
#include "platform/platform.h"
#include "warden_module.h"

int main(int argc, char* argv[]) {
  platform::IgnoreBrokenPipe();
  CwardenModule module;
  return module.WinMain(argc, argv);
}
