// The application: configuration, the shared file list, the workers, the
// main loop and the orderly shutdown.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/change_burst.h"
#include "app/check_schedule.h"
#include "app/local_changes.h"
#include "app/rate_window.h"
#include "clipboard/clipboard.h"
#include "core/config.h"
#include "core/types.h"
#include "fs/file_list.h"
#include "fs/watcher.h"
#include "platform/command_line.h"
#include "platform/files.h"
#include "platform/firewall.h"
#include "platform/spin_lock.h"
#include "sync/engine.h"
#include "sync/folder_state.h"

namespace pondix {

class TDiscoveryThread;
class TTcpServerThread;
class TTlsContext;

// The folder's state as the start found it (TFolderState::Open).
struct TOpenedState {
  std::unique_ptr<TFolderState> State;
  TFolderSnapshot Snapshot;  // its files and removals are in List
  TFileList List;            // the list as last saved, when loaded
  TFolderState::TOpened How = TFolderState::osFirstStart;
  std::string Problem;
};
TOpenedState OpenState(const std::string& Folder);

class TPondixApp {
  friend class TSyncThread;

 public:
  // Loads the configuration; throws platform::TError when the folder option
  // names no directory. Creates no thread and prints nothing.
  explicit TPondixApp(platform::TCommandLine& CommandLine);
  // For tests: an application over a given configuration.
  explicit TPondixApp(TPondixConfig GivenConfig);
  ~TPondixApp();  // clears CurrentApp, calls Stop
  TPondixApp(const TPondixApp&) = delete;
  TPondixApp& operator=(const TPondixApp&) = delete;

  // Banner, first scan, workers, main loop; returns after Stop. Main thread.
  void Run();
  // Ends every worker. Any thread, any number of times; serialised with
  // ReportPeers by StopLock.
  void Stop();

  void ShowBanner();
  // Deletes what the trash has kept longer than its days, and says so.
  // Main thread: at start and every TrashSweepIntervalMs.
  void SweepTrash();
  // Prints the peer count when it changed. Main thread; takes StopLock.
  void ReportPeers();
  // Once, NoPeerHintMs after Ready, when no peer was ever heard: where the
  // hellos went and what to check. Main thread; takes StopLock.
  void HintWhenAlone();

  const TPondixConfig& GetConfig() const { return Config; }

  // The workers' events. Each runs on the thread of the worker that calls it.
  // Discovery thread, outside its table lock.
  void HandlePeerJoined(const TPeerInfo& Peer);
  // Discovery thread, with its table lock held: prints and beeps only.
  void HandlePeerLeft(const TPeerInfo& Peer);
  // Discovery thread, outside its table lock: a hello or reply from a peer
  // already known. Cheap: it comes every few seconds from every peer.
  void HandlePeerHeard(const TPeerInfo& Peer);
  // A notice's thread: a notice to the peer at Address did not reach it.
  void HandleNoticeFailed(const std::string& Address);
  // Folder watcher thread.
  void HandleFileChange(TFileChangeKind Kind, const std::string& Name);
  // Folder watcher thread: notices were lost; rescans and treats the
  // differences as the changes they are.
  void HandleMissedChanges();
  // Serving threads (several at once).
  void HandleDeleteNotice(const std::string& Name, const std::string& From);
  void HandleSyncRequest(const std::string& Address);
  // Serving threads: Count files went out whole to the peer at Address;
  // the next result line of a run against it says so.
  void HandleFilesServed(const std::string& Address, int Count);
  // Clipboard watcher thread: a new local text goes to every peer.
  void HandleClipboardChange(const std::string& Text);
  // Serving threads; one at a time (ClipboardLock), so that the watcher's
  // ignore fingerprint always belongs to the text last placed.
  void HandleClipboardReceived(const std::string& Text);

  // One sync run against Peer with its lines; the body of a sync thread.
  // A quiet run (a regular check) says nothing unless it finds something
  // to fetch; Shown tells whether it has said so. True when the run went
  // well: the peer's list came and nothing was left undone.
  bool SyncPeer(const TPeerInfo& Peer, bool Quiet, bool& Shown);
  // Main thread: notices the folder going away (deleted, renamed, its
  // drive removed, unreadable) and coming back. Takes StopLock.
  void WatchFolder();

  static constexpr uint32_t LoopSleepMs = 100;
  static constexpr int64_t PeerReportIntervalMs = 5000;
  static constexpr int64_t MaxClockDriftSec = 5;
  static constexpr int64_t ChangeRateMs = 2000;
  static constexpr int64_t SyncRequestRateMs = 3000;
  // Removals wait until the folder has been quiet this long, so that the
  // folder's own removal (which takes its files first) is seen before any
  // of them goes out.
  static constexpr int64_t RemovalQuietMs = 1000;
  // A full look at the folder, in case the system lost a notice unsaid;
  // each peer adds up to FullScanSpreadMs of its own, so that a group of
  // peers started together does not scan together.
  static constexpr int64_t FullScanIntervalMs = 3600 * 1000;
  static constexpr int64_t FullScanSpreadMs = 600 * 1000;
  static constexpr int64_t FolderCheckIntervalMs = 1000;
  // On Stop, notices still waiting get this long to go out (a peer that
  // has gone gets the rest from a run once it is back).
  static constexpr int64_t NoticeGraceMs = 1000;
  // With no peer heard this long after Ready, one line says what to check.
  static constexpr int64_t NoPeerHintMs = 15000;
  // The folder's state is saved this often while something changes.
  static constexpr int64_t StateSaveIntervalMs = 1000;
  // The most of a .pondixignore that is read.
  static constexpr int64_t MaxIgnoreFileSize = 1 << 20;

 private:
  // Per peer address: its sync-request window, its sync runs and its
  // regular checks. At most one run per peer at a time; a request that
  // comes meanwhile makes one more.
  struct TPeerSyncState {
    TRateWindow Requests{SyncRequestRateMs};
    TCheckSchedule Check;
    bool Running = false;   // a sync thread for this peer exists
    bool RunAgain = false;  // one more run once the current one ends
    bool AgainLoud = false;  // and it was asked for by more than a check
    bool HeardMeanwhile = false;  // the peer was heard while a run was under way
    int32_t Served = 0;           // files served to it since the last result line
  };

  // Starts a sync thread for Peer, or marks one more run when one is under
  // way. Quiet: a regular check (see SyncPeer).
  void StartSync(const TPeerInfo& Peer, bool Quiet = false);
  // The body of a sync thread: runs until no further run is asked for.
  void SyncThreadBody(TPeerInfo Peer, bool Quiet);
  // Work that waited for its rate window, and the checks that are due:
  // main thread.
  void ServeWaitingRequests();
  // Watcher thread: a change that came inside the change window.
  void CatchUpChanges();
  // A change round: the lines that name PendingChanges, then the peers are
  // told (watcher thread).
  void AnnounceChanges();
  // The queued removals that are sure, once the folder has been quiet.
  void AnnounceRemovals();
  // Removal of a file or folder here, taken out of the list: deleted names, notices.
  void AnnounceRemoval(const std::string& Name, const TLocalChanges::TUnlisted& Gone,
                       const TPeerInfoDynArray& Peers);
  // At start, after the scan: the list of the last run (Opened) put back
  // and what changed meanwhile taken in (a first start takes the scan as it
  // is). Returns the list's instance (0: none is kept).
  uint64_t LoadState(TOpenedState Opened, TFileEntries Scanned,
                     const std::vector<std::string>& Unknown);
  // What changed since the last save goes to the folder's state, in one
  // batch. Main thread, and Stop once the workers have ended.
  void SaveState();
  // Deletions older than the trash keeps files are forgotten. Main thread.
  void ForgetOldDeletions();
  // A new folder watcher in place of one whose watch broke; StopLock held.
  void RenewWatcher();
  // Puts the rules of the folder's .pondixignore and of --ignore in force;
  // returns the lines to print for bad lines not said before. Main thread
  // at start, then the watcher's thread.
  std::vector<std::string> LoadIgnoreRules();
  // Watcher thread: a changed .pondixignore takes effect at once. Names now
  // ignored leave the list (deleted nowhere); the folder is watched and
  // looked over anew for the names no longer ignored.
  void CheckIgnoreFile();
  TPeerInfoDynArray CurrentPeers();
  // The files served to the peer at Address since the last call, for a
  // result line. Takes SyncLock.
  int32_t TakeServed(const std::string& Address);
  // A peer as the lines name it.
  std::string ShownName(const TPeerInfo& Peer) const;
  void Beep(int Type);

  TPondixConfig Config;
  TFileList Files;             // guarded by FilesLock once workers exist
  platform::TSpinLock FilesLock;
  TSyncEngine Engine;
  std::shared_ptr<TFileWatcher> Watcher;

  // Watcher thread only.
  bool MissedSaid = false;
  TRateWindow Changes{ChangeRateMs};
  TChangeBurst PendingChanges;  // the changes of the round to come
  int64_t LastFullScanTick = 0;
  const int64_t FullScanEveryMs;  // FullScanIntervalMs and this peer's spread
  std::atomic<int64_t> LastFolderEventTick{0};
  TLocalChanges Local{Config.Folder, Files, FilesLock, Engine};
  int64_t LastFolderCheckTick = 0;  // main thread only
  // The .pondixignore the rules in force were read from, and the bad lines
  // already said (source, line, text); see LoadIgnoreRules.
  platform::TItemInfo IgnoreFileSeen;
  std::set<std::string> IgnoreProblemsSaid;

  // What is kept from one start to the next; none where it cannot be kept.
  std::unique_ptr<TFolderState> State;
  std::mutex StateLock;          // serialises saves; guards the fields below
  uint64_t SavedGeneration = 0;  // the list's generation at the last save
  std::vector<std::string> DroppedDeletions;  // forgotten since the last save
  bool SaveProblemSaid = false;
  int64_t LastSaveTick = 0;  // main thread only
  // The guard against mass deletions; watcher thread (and LoadState before it).
  std::deque<std::pair<int64_t, size_t>> RecentRemovals;  // tick and files removed
  int64_t HoldRemovalsUntilTick = 0;
  bool MassDeletionSaid = false;

  std::mutex SyncLock;  // guards the fields below; never held while calling out
  std::condition_variable SyncEnded;
  std::unordered_map<std::string, TPeerSyncState> PeerSync;  // by address
  int RunningSyncThreads = 0;
  bool SyncStopped = false;  // Stop has begun: no new runs
  std::atomic<bool> Running{false};
  int32_t LastPeerCount = -1;  // main thread only
  int64_t LastReportTick = 0;  // main thread only
  int64_t LastTrashSweepTick = 0;  // main thread only
  int64_t ReadyTick = 0;           // main thread only
  bool NoPeerHintDue = true;       // main thread only
  std::atomic<bool> PeerHeard{false};
  std::mutex StopLock;         // serialises Stop and ReportPeers
  // A private group's secure channel, for the server and every request.
  std::shared_ptr<const TTlsContext> Tls;
  std::unique_ptr<TTcpServerThread> Server;
  std::unique_ptr<TDiscoveryThread> Discovery;
  // With clipboard sharing only. The clipboard outlives the server, whose
  // threads place received texts on it.
  std::unique_ptr<platform::TClipboard> Clipboard;
  std::mutex ClipboardLock;  // serialises received texts; guards ClipboardWatcher
  std::unique_ptr<TClipboardWatcher> ClipboardWatcher;
  // The discovery thread as the server's threads see it: set once it exists,
  // cleared before it is destroyed (the server has stopped by then).
  std::atomic<TDiscoveryThread*> KnownPeers{nullptr};
};

// More than half of the files (and at least MassDeletionMinFiles) gone at
// once: a folder emptied by mistake, held back from the peers.
constexpr size_t MassDeletionMinFiles = 50;
constexpr int64_t MassDeletionWindowMs = 60000;
bool IsMassDeletion(size_t Gone, size_t Listed);

// The exit statuses of the program.
constexpr int ExitStopped = 0;      // a normal stop, and --help, --version
constexpr int ExitCannotStart = 1;  // no folder, a bad key file, a copy already running
constexpr int ExitBadUsage = 2;     // the command line used wrongly

// What the no-peer hint adds about the system's firewall for Program (the
// executable's name): empty unless State says a Public network is filtered
// and no rule lets Program in.
std::string FirewallHint(const std::optional<platform::TFirewallState>& State,
                         std::string_view Program);

// The program: guard, application, exit code.
int RunProgram(int Argc, char** Argv);

// The name under which the program starts at login.
constexpr char AutostartName[] = "Pondix";

// pondix --autostart on|off: adds or removes this user's start at login
// with the configured folder, says so and returns the exit code. Where the
// service manager starts the program, says how and returns ExitBadUsage.
int RunAutostart(platform::TCommandLine& CommandLine, const std::string& Setting);

// pondix --restore [SINCE]: puts files back from the trash of the configured
// folder, prints what it did and returns the exit code. No peer, no guard.
int RunRestore(platform::TCommandLine& CommandLine, const std::string& Since);

}  // namespace pondix
