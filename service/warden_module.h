// The service that keeps the daemon running: at its start it ends every running daemon and
// starts one, every watch interval it starts one when none runs, and at its stop it ends them
// all. Its switches install and remove it as a service.
#pragma once

#include <cstdint>
#include <string>

// The daemon's program directory, fixed: the service does not look at its own location.
constexpr const char* kAgentBinDir = "/opt/tesserad/bin/";
// The daemon's program, found among the running processes by exactly this name.
constexpr const char* kAgentImageName = "tesserad";

class CwardenModule {
 public:
  CwardenModule();

  // The program entry's work: a switch ("-" or "/" and its name, in any case) installs or
  // removes the service, and without one the service runs until its stop request. Returns the
  // exit code: 0, or 1 when installing or removing failed.
  int WinMain(int argc, const char* const* argv);

  // Install settings: with service set, writes the unit file naming this program and enables
  // it (automatic start); without, removes an installed service. 0, or -1 after saying why on
  // standard error.
  int RegisterAppId(bool service);

  // The start: ends every daemon that runs, starts one (a failure is left to the watch) and
  // switches the watch on.
  void PreMessageLoop();

  // Runs the watch until the stop request, then the stop.
  void RunMessageLoop();

  // The stop: switches the watch off, then ends every daemon, so that none is started again.
  void OnStop();

  // Ends every running daemon, whoever started it, and waits a bounded time for them to end;
  // one that does not end on the request is forced out.
  static void KillAgentProcesses();

 private:
  const std::string unit_dir_;
  const int64_t watch_interval_ms_;
  // Set by the start, cleared by the stop; the loop's ticks start nothing while it is clear.
  bool watch_on_;
};

// Starts the daemon from its program directory, without arguments, and does not wait for it.
// True when it was started.
bool StartAgentProcess();

// One tick of the watch: starts the daemon when no process of its name runs.
void AgentWatchTimerProc();
