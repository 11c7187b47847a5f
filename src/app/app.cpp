#include "app/app.h"

#include <exception>

#include "core/captions.h"
#include "fs/scanner.h"
#include "net/discovery.h"
#include "net/transfer_server.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/control.h"
#include "platform/instance_guard.h"
#include "platform/system.h"

namespace pondix {

namespace {

// The running application, for the console control handler. CurrentAppLock
// keeps the application alive while the handler stops it.
std::mutex CurrentAppLock;
TPondixApp* CurrentApp = nullptr;

void ConsoleControlHandler() {
  std::lock_guard<std::mutex> Hold(CurrentAppLock);
  if (CurrentApp != nullptr) CurrentApp->Stop();
}

}  // namespace

namespace {

TPondixConfig LoadedConfig(platform::TCommandLine& CommandLine) {
  TPondixConfig Config;
  LoadConfig(Config, CommandLine);
  return Config;
}

}  // namespace

TPondixApp::TPondixApp(platform::TCommandLine& CommandLine)
    : TPondixApp(LoadedConfig(CommandLine)) {}

TPondixApp::TPondixApp(TPondixConfig GivenConfig)
    : Config(std::move(GivenConfig)), Engine(Config.Folder, Files, FilesLock) {
  Engine.ShowProgress = platform::ConsoleIsTerminal();
}

TPondixApp::~TPondixApp() {
  {
    std::lock_guard<std::mutex> Hold(CurrentAppLock);
    if (CurrentApp == this) CurrentApp = nullptr;
  }
  Stop();
}

void TPondixApp::Run() {
  {
    std::lock_guard<std::mutex> Hold(CurrentAppLock);
    CurrentApp = this;
  }
  Running = true;
  ShowBanner();
  WriteLine(TimedCaption(CaptionScanning), clDarkGrey);
  {
    TFileEntries Scanned;
    RemoveStalePartials(Config.Folder);
    ScanFolder(Config.Folder, Scanned);
    Files.Assign(std::move(Scanned));
  }
  WriteLine(TimedCaption(CaptionFileCount, {int64_t(Files.Size())}), clDarkGrey);

  TTcpServerThread::TCallbacks ServerCallbacks;
  ServerCallbacks.IsKnownPeer = [this](const std::string& Address) {
    TDiscoveryThread* Peers = KnownPeers.load();
    return Peers != nullptr && Peers->IsKnownAddress(Address);
  };
  ServerCallbacks.OnDeleteNotice = [this](const std::string& Name) { HandleDeleteNotice(Name); };
  ServerCallbacks.OnSyncRequest = [this](const std::string& Address) {
    HandleSyncRequest(Address);
  };
  if (Config.ShareClipboard) {
    std::string Reason;
    Clipboard = platform::OpenSystemClipboard(Reason);
    if (Clipboard) {
      ServerCallbacks.OnClipboard = [this](const std::string& Text) {
        HandleClipboardReceived(Text);
      };
    } else {
      // Without a clipboard, pushes from peers are read and dropped.
      WriteLine(TimedCaption(CaptionError,
                             {"No clipboard here (" + Reason + "): clipboard sharing is off"}),
                clLightRed);
    }
  }
  {
    std::lock_guard<std::mutex> Hold(StopLock);
    if (!Running) return;
    Server = std::make_unique<TTcpServerThread>(Config.TcpPort, Config.Folder, Files.Entries(),
                                                FilesLock, std::move(ServerCallbacks));
    // Peers answer our hello by fetching our list at once: listen first.
    Server->ListeningPort();
    Discovery = std::make_unique<TDiscoveryThread>(
        Config.Name, Config.UdpPort, Config.TcpPort,
        [this](const TPeerInfo& Peer) { HandlePeerJoined(Peer); },
        [this](const TPeerInfo& Peer) { HandlePeerLeft(Peer); });
    KnownPeers = Discovery.get();
    Watcher = std::make_shared<TFileWatcher>(
        Config.Folder,
        [this](TFileChangeKind Kind, const std::string& Name) { HandleFileChange(Kind, Name); },
        [this] { HandleMissedChanges(); }, [this] { CatchUpChanges(); });
    Engine.SetWatcher(Watcher);
    if (Clipboard) {
      auto Created = std::make_unique<TClipboardWatcher>(
          *Clipboard, [this](const std::string& Text) { HandleClipboardChange(Text); });
      std::lock_guard<std::mutex> HoldClipboard(ClipboardLock);
      ClipboardWatcher = std::move(Created);
    }
  }

  platform::InstallControlHandler(ConsoleControlHandler);
  WriteLine(TimedCaption(CaptionReady), clLightGrey);
  WriteLine("", clLightGrey);

  while (Running) {
    platform::SleepMs(LoopSleepMs);
    int64_t Tick = platform::TickMs();
    if (Tick - LastReportTick >= PeerReportIntervalMs) {
      LastReportTick = Tick;
      ReportPeers();
    }
    ServeWaitingRequests();
  }
  WriteLine("", clLightGrey);
  WriteLine(TimedCaption(CaptionStopping), clYellow);
}

void TPondixApp::Stop() {
  std::lock_guard<std::mutex> Hold(StopLock);
  Running = false;
  if (Discovery) Discovery->SendBye();
  std::unique_ptr<TClipboardWatcher> EndingWatcher;
  {
    std::lock_guard<std::mutex> Hold(ClipboardLock);
    EndingWatcher = std::move(ClipboardWatcher);
  }
  if (EndingWatcher) {
    // A push to the peers under way is finished first.
    EndingWatcher->Terminate();
    EndingWatcher->WaitFor();
    EndingWatcher.reset();
  }
  // Runs under way stop between pieces (their temporary files removed); no
  // new run starts from here on.
  {
    std::lock_guard<std::mutex> HoldSync(SyncLock);
    SyncStopped = true;
  }
  Engine.Cancel.Cancel();
  if (Watcher) {
    // Runs and delete notices that picked the watcher up keep it alive
    // until they are done with it.
    Engine.SetWatcher(nullptr);
    Watcher->Stop();
    Watcher->WaitFor();
    Watcher.reset();
  }
  if (Server) {
    Server->Stop();
    Server->WaitFor();
    Server.reset();
  }
  Clipboard.reset();  // no serving thread is left to place a text
  if (Discovery) {
    KnownPeers = nullptr;
    Discovery->Terminate();
    Discovery->WaitFor();
    Discovery.reset();
  }
  // Sync threads use Files and the engine: none may outlive them.
  std::unique_lock<std::mutex> HoldSync(SyncLock);
  SyncEnded.wait(HoldSync, [this] { return RunningSyncThreads == 0; });
}

void TPondixApp::ShowBanner() {
  WriteLine("Pondix v1.0", clWhite);
  WriteLine("Peer-to-peer file sync for local networks (same subnet).", clDarkGrey);
  WriteLine(std::string("Run ") + platform::ExecutableName() +
                " in a folder on each computer - files sync automatically.",
            clDarkGrey);
  WriteLine("", clLightGrey);
  WriteLine(FormatCaption(CaptionName, {Config.Name}), clLightGreen);
  WriteLine(FormatCaption(CaptionFolder, {Config.Folder}), clLightGrey);
  WriteLine(FormatCaption(CaptionPorts, {int32_t(Config.UdpPort), int32_t(Config.TcpPort)}),
            clLightGrey);
  WriteLine("", clLightGrey);
}

void TPondixApp::ReportPeers() {
  std::lock_guard<std::mutex> Hold(StopLock);
  if (!Discovery) return;
  int32_t Count = Discovery->PeerCount();
  if (Count == LastPeerCount) return;
  LastPeerCount = Count;
  if (Count == 0) {
    WriteLine(TimedCaption(CaptionWaitingForPeers), clDarkGrey);
    return;
  }
  std::string Names;
  for (const TPeerInfo& Peer : Discovery->GetPeers()) {
    if (!Names.empty()) Names += ", ";
    Names += Peer.Name;
  }
  WriteLine(TimedCaption(CaptionPeersOnline, {Count, Names}), clLightGreen);
}

std::string GuardName(std::string_view ExecutableDirectory) {
  std::string Name = "Pondix_";
  for (char C : ExecutableDirectory) {
    if (C == ':') continue;
    if (C == '\\' || C == '/') C = '_';
    if (C >= 'a' && C <= 'z') C = char(C - 32);
    Name += C;
  }
  return Name;
}

int RunProgram(int Argc, char** Argv) {
  platform::ConsoleInit();
  platform::TInstanceGuard::TResult GuardResult;
  std::unique_ptr<platform::TInstanceGuard> Guard = platform::TInstanceGuard::Acquire(
      GuardName(platform::ExecutableDirectory()), GuardResult);
  if (GuardResult == platform::TInstanceGuard::igAlreadyHeld) {
    WriteLine("Pondix is already running in this folder.", clLightRed);
    return 1;
  }
  bool Failed = false;
  std::string Error;
  try {
    platform::TCommandLine CommandLine = platform::TCommandLine::FromProcess(Argc, Argv);
    auto App = std::make_unique<TPondixApp>(CommandLine);
    App->Run();
  } catch (const std::exception& E) {
    // The application is gone by now: its workers have ended.
    Failed = true;
    Error = E.what();
  } catch (...) {
    Failed = true;
    Error = "Unexpected error";
  }
  if (Failed) {
    WriteLine(FormatCaption(CaptionError, {Error}), clLightRed);
    return 1;
  }
  return 0;
}

}  // namespace pondix
