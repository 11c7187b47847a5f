// The application: configuration, the shared file list, the workers, the
// main loop and the orderly shutdown.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/types.h"
#include "platform/command_line.h"
#include "platform/spin_lock.h"

namespace pondix {

class TDiscoveryThread;
class TTcpServerThread;

class TPondixApp {
 public:
  // Loads the configuration; throws platform::TError when the folder option
  // names no directory. Creates no thread and prints nothing.
  explicit TPondixApp(platform::TCommandLine& CommandLine);
  ~TPondixApp();  // clears CurrentApp, calls Stop
  TPondixApp(const TPondixApp&) = delete;
  TPondixApp& operator=(const TPondixApp&) = delete;

  // Banner, first scan, workers, main loop; returns after Stop. Main thread.
  void Run();
  // Ends every worker. Any thread, any number of times; serialised with
  // ReportPeers by StopLock.
  void Stop();

  void ShowBanner();
  // Prints the peer count when it changed. Main thread; takes StopLock.
  void ReportPeers();

  const TPondixConfig& GetConfig() const { return Config; }

  static constexpr uint32_t LoopSleepMs = 100;
  static constexpr int64_t PeerReportIntervalMs = 5000;

 private:
  TPondixConfig Config;
  TFileEntries Files;          // guarded by FilesLock once workers exist
  platform::TSpinLock FilesLock;
  std::atomic<bool> Running{false};
  int32_t LastPeerCount = -1;  // main thread only
  int64_t LastReportTick = 0;  // main thread only
  std::mutex StopLock;         // serialises Stop and ReportPeers
  std::unique_ptr<TTcpServerThread> Server;
  std::unique_ptr<TDiscoveryThread> Discovery;
  // The discovery thread as the server's threads see it: set once it exists,
  // cleared before it is destroyed (the server has stopped by then).
  std::atomic<TDiscoveryThread*> KnownPeers{nullptr};
};

// The single-instance guard's name for an executable directory: "Pondix_",
// then the directory upper-cased (ASCII), separators turned into "_", ":"
// removed. C:\Tools\Sync\ gives Pondix_C_TOOLS_SYNC_.
std::string GuardName(std::string_view ExecutableDirectory);

// The program: guard, application, exit code.
int RunProgram(int Argc, char** Argv);

}  // namespace pondix
