#include "app/app.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <future>
#include <random>
#include <utility>

#include "core/captions.h"
#include "fs/ignore_rules.h"
#include "fs/scanner.h"
#include "fs/trash.h"
#include "net/discovery.h"
#include "net/tls.h"
#include "net/transfer_client.h"
#include "net/transfer_server.h"
#include "app/usage.h"
#include "platform/autostart.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/control.h"
#include "platform/error.h"
#include "platform/instance_guard.h"
#include "platform/names.h"
#include "platform/system.h"
#include "sync/decide.h"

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

void ReportPurge(const TTrashPurge& Purged, int Days) {
  if (Purged.Removed > 0) {
    WriteLine(TimedCaption(CaptionTrashPurged, {Purged.Removed, Days}), clDarkGrey);
  }
  if (Purged.Failed > 0) {
    WriteLine(TimedCaption(CaptionError,
                           {"Trash: " + std::to_string(Purged.Failed) + " files older than " +
                            std::to_string(Days) + " days could not be removed"}),
              clLightRed, lkError);
  }
}

// A stamp as people write it, in local time: "2026-12-16 10:15:02".
std::string StampText(const std::string& Stamp) {
  const platform::TLocalDateTime Time = platform::LocalDateTimeOf(StampUnixSeconds(Stamp));
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%04d-%02d-%02d %02d:%02d:%02d", Time.Year, Time.Month,
                Time.Day, Time.Hour, Time.Minute, Time.Second);
  return Text;
}

// Says each problem of the command line; returns the exit status for them.
int ShowUsageErrors(const TUsageError& Error) {
  for (const std::string& Problem : Error.Problems())
    WriteLine(FormatCaption(CaptionUsageError, {Problem}), clLightRed, lkError);
  return ExitBadUsage;
}

TPondixConfig LoadedConfig(platform::TCommandLine& CommandLine) {
  TPondixConfig Config;
  LoadConfig(Config, CommandLine);
  return Config;
}

}  // namespace

TPondixApp::TPondixApp(platform::TCommandLine& CommandLine)
    : TPondixApp(LoadedConfig(CommandLine)) {}

TPondixApp::TPondixApp(TPondixConfig GivenConfig)
    : Config(std::move(GivenConfig)),
      Engine(Config.Folder, Files, FilesLock),
      FullScanEveryMs(FullScanIntervalMs +
                      int64_t(std::random_device{}() % uint32_t(FullScanSpreadMs))) {
  // Before any list holds a name: names compare as this folder's disk compares them.
  SetNamesFoldCase(platform::FoldsLetterCase(Config.Folder));
  Engine.RedrawProgress = platform::ConsoleIsTerminal();
  Engine.Trash.Days = Config.TrashDays;
  Engine.Deleted.OwnName = Config.Name;
  Engine.ComputerName = Config.Name;
  Engine.Notices.SetOnFailed([this](const std::string& Address) { HandleNoticeFailed(Address); });
  Engine.OnChangedHere = [this](const std::string& Name) {
    if (std::shared_ptr<TFileWatcher> Current = Engine.GetWatcher()) Current->Report(Name);
  };
}

TPondixApp::~TPondixApp() {
  {
    std::lock_guard<std::mutex> Hold(CurrentAppLock);
    if (CurrentApp == this) CurrentApp = nullptr;
  }
  Stop();
  if (Tls) SetRequestGroup(nullptr);
}

void TPondixApp::Run() {
  {
    std::lock_guard<std::mutex> Hold(CurrentAppLock);
    CurrentApp = this;
  }
  Running = true;
  // Before the banner, so that it counts what the trash holds from now on.
  const TTrashPurge Purged = Config.TrashDays > 0 ? PurgeTrash(Config.Folder, Config.TrashDays,
                                                               Engine.Clock->EarliestNowMs() / 1000)
                                                  : TTrashPurge{};
  LastTrashSweepTick = platform::TickMs();
  // Before the first scan: ignored names are never listed.
  const std::vector<std::string> IgnoreProblems = LoadIgnoreRules();
  ShowBanner();
  for (const std::string& Line : IgnoreProblems) WriteLine(Line, clLightRed, lkWarning);
  ReportPurge(Purged, Config.TrashDays);
  WriteLine(TimedCaption(CaptionScanning), clDarkGrey);
  uint64_t Instance = 0;
  {
    // The state of the last run is read while the folder is scanned.
    std::future<TOpenedState> Opening =
        std::async(std::launch::async, [Folder = Config.Folder] { return OpenState(Folder); });
    TFileEntries Scanned;
    std::vector<std::string> Unknown;
    RemoveStalePartials(Config.Folder);
    ScanFolder(Config.Folder, Scanned, &Unknown);
    Instance = LoadState(Opening.get(), std::move(Scanned), Unknown);
    LastFullScanTick = platform::TickMs();
  }
  platform::ReleaseFreeMemory();
  WriteLine(TimedCaption(CaptionFileCount, {int64_t(Files.Size())}), clDarkGrey);
  ForgetOldDeletions();
  SaveState();

  if (Config.Group) {
    // Both ends of every connection of this run: served and requested.
    Tls = std::make_shared<const TTlsContext>(*Config.Group);
    SetRequestGroup(Tls);
  }

  TTcpServerThread::TCallbacks ServerCallbacks;
  ServerCallbacks.IsKnownPeer = [this](const std::string& Address) {
    TDiscoveryThread* Peers = KnownPeers.load();
    return Peers != nullptr && Peers->IsKnownAddress(Address);
  };
  ServerCallbacks.OnDeleteNotice = [this](const std::string& Name, const std::string& From) {
    HandleDeleteNotice(Name, From);
  };
  ServerCallbacks.IsWithheld = [](const std::string& Name) { return IsIgnoredName(Name); };
  ServerCallbacks.ListChanges = [this](uint64_t Since, TListChanges& Changes) {
    ListChangesSince(Engine, Since, Changes);
  };
  ServerCallbacks.Instance = Instance;
  ServerCallbacks.OnServed = [this](const std::string& Address, int Count) {
    HandleFilesServed(Address, Count);
  };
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
                clLightRed, lkError);
    }
  }
  {
    std::lock_guard<std::mutex> Hold(StopLock);
    if (!Running) return;
    Server = std::make_unique<TTcpServerThread>(Config.TcpPort, Config.Folder, Files.Entries(),
                                                FilesLock, std::move(ServerCallbacks), Tls,
                                                &Engine.Digests);
    // Peers answer our hello by fetching our list at once: listen first.
    if (Server->ListeningPort() == 0) {
      WriteLine(TimedCaption(CaptionError,
                             {"TCP port " + std::to_string(Config.TcpPort) +
                              " is held by another program: the peers cannot fetch from this "
                              "computer. Choose another port with --tcp-port"}),
                clLightRed, lkError);
    }
    Discovery = std::make_unique<TDiscoveryThread>(
        Config.Name, Config.UdpPort, Config.TcpPort,
        [this](const TPeerInfo& Peer) { HandlePeerJoined(Peer); },
        [this](const TPeerInfo& Peer) { HandlePeerLeft(Peer); }, Config.Group,
        Config.StaticPeers, [this](const TPeerInfo& Peer) { HandlePeerHeard(Peer); });
    KnownPeers = Discovery.get();
    RenewWatcher();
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
  ReadyTick = platform::TickMs();

  while (Running) {
    platform::SleepMs(LoopSleepMs);
    int64_t Tick = platform::TickMs();
    if (Tick - LastReportTick >= PeerReportIntervalMs) {
      LastReportTick = Tick;
      ReportPeers();
    }
    if (NoPeerHintDue && Tick - ReadyTick >= NoPeerHintMs) {
      NoPeerHintDue = false;
      HintWhenAlone();
    }
    if (Tick - LastTrashSweepTick >= TrashSweepIntervalMs) {
      LastTrashSweepTick = Tick;
      if (Config.TrashDays > 0) SweepTrash();
      ForgetOldDeletions();
    }
    ServeWaitingRequests();
    if (Tick - LastSaveTick >= StateSaveIntervalMs) {
      LastSaveTick = Tick;
      SaveState();
    }
    if (Tick - LastFolderCheckTick >= FolderCheckIntervalMs) {
      LastFolderCheckTick = Tick;
      WatchFolder();
    }
  }
  WriteLine("", clLightGrey);
  WriteLine(TimedCaption(CaptionStopping), clYellow);
}

void TPondixApp::Stop() {
  std::lock_guard<std::mutex> Hold(StopLock);
  Running = false;
  if (Discovery) Discovery->SendBye();
  // Runs under way stop between pieces (their temporary files removed), and
  // every wait for a peer ends (connects, handshakes, clipboard pushes); no
  // new run starts from here on.
  {
    std::lock_guard<std::mutex> HoldSync(SyncLock);
    SyncStopped = true;
  }
  Engine.Cancel.Cancel();
  // Notices under way get this long to go out, while the rest stops.
  const int64_t NoticesUntil = platform::TickMs() + NoticeGraceMs;
  std::unique_ptr<TClipboardWatcher> EndingWatcher;
  {
    std::lock_guard<std::mutex> Hold(ClipboardLock);
    EndingWatcher = std::move(ClipboardWatcher);
  }
  if (EndingWatcher) {
    EndingWatcher->Terminate();
    EndingWatcher->WaitFor();
    EndingWatcher.reset();
  }
  if (Watcher) {
    // Runs and delete notices that picked the watcher up keep it alive
    // until they are done with it.
    Engine.SetWatcher(nullptr);
    Watcher->Stop();
    Watcher->WaitFor();
    Watcher.reset();
    // Removals seen in the last moment still go out, while peers are known.
    AnnounceRemovals();
  }
  // Before the server stops: a peer asks its list about each deleted name.
  Engine.Notices.Stop(NoticesUntil);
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
  {
    std::unique_lock<std::mutex> HoldSync(SyncLock);
    SyncEnded.wait(HoldSync, [this] { return RunningSyncThreads == 0; });
  }
  // Last: nothing changes the list any more.
  SaveState();
}

void TPondixApp::RenewWatcher() {
  std::shared_ptr<TFileWatcher> Old = std::exchange(Watcher, nullptr);
  if (Old) {
    Engine.SetWatcher(nullptr);
    Old->Stop();
    Old->WaitFor();
  }
  Watcher = std::make_shared<TFileWatcher>(
      Config.Folder,
      [this](TFileChangeKind Kind, const std::string& Name) { HandleFileChange(Kind, Name); },
      [this] { HandleMissedChanges(); }, [this] { CatchUpChanges(); });
  Engine.SetWatcher(Watcher);
  // What happened while no watch was there.
  if (Old) Watcher->RequestRescan();
}

std::vector<std::string> TPondixApp::LoadIgnoreRules() {
  auto Rules = std::make_shared<TIgnoreRules>(NamesFoldCase());
  std::vector<std::pair<std::string, std::vector<TIgnoreProblem>>> Problems;
  // A fingerprint of the rules' text (FNV-1a): where the runs left each
  // peer's list holds only under the same rules.
  uint64_t Print = 14695981039346656037ull;
  auto AddToPrint = [&Print](std::string_view Text) {
    for (const char C : Text) Print = (Print ^ uint8_t(C)) * 1099511628211ull;
    Print = (Print ^ 0xff) * 1099511628211ull;
  };
  IgnoreFileSeen = platform::StatBelow(Config.Folder, IgnoreFileName);
  if (IgnoreFileSeen.Kind == platform::TItemInfo::ikFile) {
    std::string Text(size_t(std::min<int64_t>(IgnoreFileSeen.Size, MaxIgnoreFileSize)), '\0');
    int64_t Filled = 0;
    if (std::unique_ptr<platform::TFileReader> File =
            platform::TFileReader::OpenBelow(Config.Folder, IgnoreFileName)) {
      while (Filled < int64_t(Text.size())) {
        const int64_t Count = File->Read(Text.data() + Filled, Text.size() - size_t(Filled));
        if (Count <= 0) break;
        Filled += Count;
      }
    }
    Text.resize(size_t(Filled));
    AddToPrint(Text);
    Rules->AddText(Text, Problems.emplace_back(std::string(IgnoreFileName), std::vector<TIgnoreProblem>()).second);
  }
  // This computer's own rules come last, so that they win.
  std::vector<TIgnoreProblem>& Given = Problems.emplace_back("--ignore", std::vector<TIgnoreProblem>()).second;
  for (size_t i = 0; i < Config.Ignore.size(); ++i) {
    std::string Why;
    if (!Rules->AddLine(Config.Ignore[i], Why)) Given.push_back({int(i + 1), Config.Ignore[i], Why});
  }
  for (const std::string& Line : Config.Ignore) AddToPrint(Line);
  SetIgnoreRules(std::move(Rules));
  char PrintText[17];
  std::snprintf(PrintText, sizeof(PrintText), "%016llx", static_cast<unsigned long long>(Print));
  Engine.SetRulesPrint(PrintText);
  std::vector<std::string> Lines;
  for (const auto& [Source, List] : Problems) {
    for (const TIgnoreProblem& Problem : List) {
      const std::string Said = Source + '\n' + std::to_string(Problem.Line) + '\n' + Problem.Text;
      if (!IgnoreProblemsSaid.insert(Said).second) continue;
      Lines.push_back(TimedCaption(CaptionIgnoreBadLine, {Source, int64_t(Problem.Line), Problem.Why,
                                                          "\"" + Problem.Text + "\""}));
    }
  }
  return Lines;
}

void TPondixApp::CheckIgnoreFile() {
  if (SameItem(platform::StatBelow(Config.Folder, IgnoreFileName), IgnoreFileSeen)) return;
  for (const std::string& Line : LoadIgnoreRules()) WriteLine(Line, clLightRed, lkWarning);
  const std::shared_ptr<const TIgnoreRules> Rules = CurrentIgnoreRules();
  WriteLine(TimedCaption(CaptionIgnoreChanged, {int64_t(Rules ? Rules->Count() : 0)}), clYellow);
  // The names are matched outside FilesLock: the server, the sync runs and
  // the watcher wait on it, and a long list takes a while to match.
  std::vector<std::string> Dropped;
  {
    std::lock_guard<platform::TSpinLock> Hold(FilesLock);
    Dropped.reserve(Files.Size());
    for (const TFileEntry& Entry : Files.Entries()) Dropped.push_back(Entry.Name);
  }
  std::erase_if(Dropped,
                [&Rules](const std::string& Name) { return !Rules || !Rules->Ignores(Name); });
  if (!Dropped.empty()) {
    // Whatever was listed meanwhile under one of these names is ignored too.
    std::lock_guard<platform::TSpinLock> Hold(FilesLock);
    for (const std::string& Name : Dropped) {
      if (Files.FindExact(Name) != nullptr) Files.Remove(Name);
    }
  }
  const std::shared_ptr<TFileWatcher> Current = Engine.GetWatcher();
  if (Current && !Current->Rewatch()) Current->RequestRescan();
}

void TPondixApp::WatchFolder() {
  std::lock_guard<std::mutex> Hold(StopLock);
  if (!Running || !Watcher) return;
  const bool There = Engine.FolderIsThere();
  if (!There && !Engine.FolderLost) {
    Engine.FolderLost = true;
    WriteLine(
        TimedCaption(CaptionError, {"The folder " + Config.Folder +
                                    " is gone or cannot be read: nothing is deleted, fetched or "
                                    "announced until it is back"}),
        clLightRed, lkError);
    return;
  }
  if (There && Engine.FolderLost) {
    Engine.FolderLost = false;
    WriteLine(TimedCaption(CaptionFolderBack, {Config.Folder}), clLightGrey);
    RenewWatcher();
    return;
  }
  // A watch that broke with the folder still there (its notices failed).
  if (There && Watcher->Watching() && Watcher->Ended()) RenewWatcher();
}

void TPondixApp::ShowBanner() {
  WriteLine(ProgramTitle(), clWhite);
  WriteLine("Peer-to-peer file sync for local networks (local network; --peer for others).",
            clDarkGrey);
  WriteLine(std::string("Run ") + platform::ExecutableName() +
                " in a folder on each computer - files sync automatically.",
            clDarkGrey);
  WriteLine("", clLightGrey);
  WriteLine(FormatCaption(CaptionName, {Config.Name}), clLightGreen);
  WriteLine(FormatCaption(CaptionFolder, {Config.Folder}), clLightGrey);
  WriteLine(FormatCaption(CaptionPorts, {int32_t(Config.UdpPort), int32_t(Config.TcpPort)}),
            clLightGrey);
  if (Config.Group)
    WriteLine(FormatCaption(CaptionPrivateGroup, {Config.Group->Fingerprint}), clLightGreen);
  int64_t Others = 0;
  const int64_t Held = int64_t(ListTrash(Config.Folder, &Others).size()) + Others;
  const std::string Where = LocalPath(Config.Folder, TrashFolderName);
  if (Config.TrashDays > 0) {
    WriteLine(FormatCaption(CaptionTrash, {Held, Where, Config.TrashDays}), clLightGrey);
  } else {
    WriteLine(FormatCaption(CaptionTrashOff, {Held, Where}), clDarkGrey);
  }
  const std::shared_ptr<const TIgnoreRules> Ignoring = CurrentIgnoreRules();
  if (Ignoring && Ignoring->Count() > 0) {
    WriteLine(FormatCaption(CaptionIgnoreRules, {int64_t(Ignoring->Count()), IgnoreFileName}),
              clLightGrey);
  }
  WriteLine("", clLightGrey);
}

void TPondixApp::SweepTrash() {
  // A clock set forward while running purges nothing early.
  ReportPurge(PurgeTrash(Config.Folder, Config.TrashDays, Engine.Clock->EarliestNowMs() / 1000),
              Config.TrashDays);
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
  const TPeerInfoDynArray Peers = Discovery->GetPeers();
  for (const TPeerInfo& Peer : Peers) {
    if (!Names.empty()) Names += ", ";
    Names += Peer.Name;
    // Computers of one name (ours, or each other's) are told apart by address.
    const bool Shared = Peer.Name == Config.Name ||
                        std::count_if(Peers.begin(), Peers.end(), [&Peer](const TPeerInfo& Other) {
                          return Other.Name == Peer.Name;
                        }) > 1;
    if (Shared) Names += " (" + Peer.Address + ")";
  }
  WriteLine(TimedCaption(CaptionPeersOnline, {Count, Names}), clLightGreen);
}

void TPondixApp::HintWhenAlone() {
  if (PeerHeard) return;
  // Asked before StopLock is taken, so that Stop never waits for the firewall.
  const std::string Firewall = FirewallHint(platform::FirewallState(), platform::ExecutableName());
  std::lock_guard<std::mutex> Hold(StopLock);
  if (!Discovery || PeerHeard || Discovery->PeerCount() > 0) return;
  std::string Targets;
  for (const std::string& Target : Discovery->HelloTargets()) {
    if (!Targets.empty()) Targets += ", ";
    Targets += Target;
  }
  if (Targets.empty()) Targets = "nowhere (the UDP port is taken)";
  WriteLine(TimedCaption(CaptionNoPeerHint,
                         {Targets, int32_t(Config.UdpPort), int32_t(Config.TcpPort), Firewall}),
            clYellow, lkWarning);
}

std::string FirewallHint(const std::optional<platform::TFirewallState>& State,
                         std::string_view Program) {
  if (!State || !State->PublicNetwork || !State->PublicFirewallOn) return {};
  switch (State->Rule) {
    case platform::frNone: return FormatCaption(CaptionFirewallNoRule, {Program});
    case platform::frBlocked: return FormatCaption(CaptionFirewallBlocks, {Program});
    case platform::frAllowed: break;
  }
  return {};
}

int RunRestore(platform::TCommandLine& CommandLine, const std::string& Since) {
  try {
    // Bad use first: before the folder is looked at.
    const int64_t Now = platform::UnixTimeMs() / 1000;
    std::string SinceStamp;
    if (Since.empty()) {
      SinceStamp = TrashStamp(Now - 3600);
    } else if (!ParseLocalDateTime(Since, Now, SinceStamp)) {
      return ShowUsageErrors(TUsageError({"--restore \"" + Since +
                                          "\" is not a date and time (for example 2026-12-16 "
                                          "or \"2026-12-16 10:15\")"}));
    }
    const TPondixConfig Config = LoadedConfig(CommandLine);
    SetNamesFoldCase(platform::FoldsLetterCase(Config.Folder));
    const TRestoreReport Report = RestoreFromTrash(Config.Folder, SinceStamp, Now);
    for (const TKeptFile& File : Report.Restored) {
      WriteLine(FormatCaption(CaptionRestored, {File.Original, StampText(File.Stamp)}),
                clLightGreen);
    }
    for (const auto& [File, Why] : Report.Left) {
      WriteLine(FormatCaption(CaptionRestoreLeft, {File.Original, File.Kept, Why}), clYellow,
                lkWarning);
    }
    WriteLine(FormatCaption(CaptionRestoreResult,
                            {int64_t(Report.Restored.size()), int64_t(Report.Left.size())}),
              clLightGrey);
  } catch (const TUsageError& E) {
    return ShowUsageErrors(E);
  } catch (const std::exception& E) {
    WriteLine(FormatCaption(CaptionError, {E.what()}), clLightRed, lkError);
    return ExitCannotStart;
  }
  return ExitStopped;
}

namespace {

// A word of a Windows command line: quoted, a final backslash doubled so
// that it does not escape the closing quote.
std::string QuotedWord(const std::string& Word) {
  return "\"" + Word + (!Word.empty() && Word.back() == '\\' ? "\\" : "") + "\"";
}

}  // namespace

int RunAutostart(platform::TCommandLine& CommandLine, const std::string& Setting) {
  std::string Error;
  try {
    if (Setting != "on" && Setting != "off")
      return ShowUsageErrors(
          TUsageError({"--autostart \"" + Setting + "\" is neither on nor off"}));
    const TPondixConfig Config = LoadedConfig(CommandLine);
    const std::string Command = QuotedWord(platform::ExecutableDirectory() +
                                           platform::ExecutableName()) +
                                " --folder " + QuotedWord(Config.Folder);
    if (Setting == "on" ? platform::AddAutostart(AutostartName, Command, Error)
                        : platform::RemoveAutostart(AutostartName, Error)) {
      WriteLine(Setting == "on" ? "Pondix starts at login: " + Command
                                : std::string("Pondix no longer starts at login"),
                clLightGreen);
      return ExitStopped;
    }
    // Here the service manager starts the program: the option is not for this system.
    if (!platform::AutostartSupported())
      return ShowUsageErrors(TUsageError({"--autostart is not used here: " + Error}));
  } catch (const TUsageError& E) {
    return ShowUsageErrors(E);
  } catch (const std::exception& E) {
    Error = E.what();
  }
  WriteLine(FormatCaption(CaptionError, {"Start at login not changed: " + Error}), clLightRed,
            lkError);
  return ExitCannotStart;
}

int RunProgram(int Argc, char** Argv) {
  platform::ReturnLargeBlocks();
  platform::ConsoleInit();
  platform::TCommandLine CommandLine = platform::TCommandLine::FromProcess(Argc, Argv);
  // Asked before anything else, so that they answer whatever else is wrong.
  if (CommandLine.Flag("help", "show the usage and exit") ||
      CommandLine.Flag("h", "show the usage and exit") ||
      CommandLine.Flag("?", "show the usage and exit")) {
    WriteRaw(UsageText(), false);
    return ExitStopped;
  }
  if (CommandLine.Flag("version", "show the version and exit")) {
    WriteRaw(VersionText(), false);
    return ExitStopped;
  }
  std::string Autostart;
  if (CommandLine.Value("autostart", "on or off: start at login with this folder",
                        Autostart))
    return RunAutostart(CommandLine, Autostart);
  // Not a peer: it runs beside the copy that syncs this folder.
  std::string Since;
  if (WantsRestore(CommandLine, Since)) return RunRestore(CommandLine, Since);
  bool Failed = false;
  std::string Error;
  try {
    TPondixConfig Config = LoadedConfig(CommandLine);
    // One copy per folder and user: a second would fight the first over
    // every file.
    platform::TInstanceGuard::TResult GuardResult;
    int64_t Holder = 0;
    std::unique_ptr<platform::TInstanceGuard> Guard =
        platform::TInstanceGuard::Acquire(Config.Folder, GuardResult, Holder);
    if (GuardResult == platform::TInstanceGuard::igAlreadyHeld) {
      WriteLine(Holder > 0 ? "Pondix is already running in this folder (process " +
                                 std::to_string(Holder) + ")."
                           : std::string("Pondix is already running in this folder."),
                clLightRed, lkError);
      return ExitCannotStart;
    }
    auto App = std::make_unique<TPondixApp>(std::move(Config));
    App->Run();
  } catch (const TUsageError& E) {
    return ShowUsageErrors(E);
  } catch (const std::exception& E) {
    // The application is gone by now: its workers have ended.
    Failed = true;
    Error = E.what();
  } catch (...) {
    Failed = true;
    Error = "Unexpected error";
  }
  if (Failed) {
    WriteLine(FormatCaption(CaptionError, {Error}), clLightRed, lkError);
    return ExitCannotStart;
  }
  return ExitStopped;
}

}  // namespace pondix
