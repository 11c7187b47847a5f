// Watches the synced folder and reports every local change to the
// application, leaving out the program's own files and the names the sync
// engine is writing or deleting at the moment (the ignore list).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/thread.h"

namespace pondix {

namespace platform {
class TDirectoryWatch;
struct TDirChange;
}  // namespace platform

enum TFileChangeKind : uint8_t { fcAdded = 0, fcModified = 1, fcRemoved = 2 };

// Owned by the application; its thread starts at construction with the
// callbacks given. Every callback runs on the watcher's thread.
class TFileWatcher {
 public:
  // Kind and the relative name ('/' separators) of one change.
  using TChangeCallback = std::function<void(TFileChangeKind Kind, const std::string& Name)>;
  // The system dropped notices, or cannot watch the whole tree: the owner
  // should rescan and treat the differences as changes. Called at most once
  // per batch, and every MissedRescanMs while the watch is incomplete.
  using TMissedCallback = std::function<void()>;
  // Called on the watcher's thread after every wait slice (WaitSliceMs)
  // and after every batch, so the owner can do delayed work there.
  using TTickCallback = std::function<void()>;

  static constexpr int WaitSliceMs = 250;
  static constexpr uint32_t BatchPauseMs = 200;
  static constexpr int64_t MissedRescanMs = 10000;

  TFileWatcher(std::string Folder, TChangeCallback OnChange, TMissedCallback OnMissed = nullptr,
               TTickCallback OnTick = nullptr);
  ~TFileWatcher();  // Stop, then waits for the thread
  TFileWatcher(const TFileWatcher&) = delete;
  TFileWatcher& operator=(const TFileWatcher&) = delete;

  // Asks the thread to end and wakes its wait; returns at once. A batch
  // being delivered is still delivered in full. Any thread.
  void Stop();
  // Waits until the thread has ended (within about a second of Stop).
  void WaitFor();

  // False when the folder could not be watched at all (no change is ever
  // reported then).
  bool Watching() const { return Opened; }
  // True when the system could not watch every directory (see TMissedCallback).
  bool Incomplete() const;
  // True once the thread has ended on its own (the folder's watch broke).
  bool Ended() const { return Finished.load(); }

  // The owner wants a full look at the folder: OnMissed is called on the
  // watcher's thread within a wait slice. Any thread.
  void RequestRescan() { RescanWanted.store(true); }
  // A new watch of the whole folder in place of the one there, so that the
  // folders the rules in force no longer ignore are watched too, then a
  // full look as with RequestRescan. False (the old watch kept) when the
  // folder cannot be watched now or the watcher is stopping. Watcher thread
  // only (from a callback).
  bool Rewatch();
  // Reports Name as changed on the watcher's thread within a wait slice,
  // whether or not it is ignored: a download found it changed here. Any thread.
  void Report(const std::string& Name);

  // The ignore list. A name added is ignored until it is removed; a removal
  // with AfterMs > 0 keeps that one occurrence until AfterMs from now, a
  // deadline the watcher checks when it reports, so no caller has to wait.
  // A name that changed in any way while ignored is reported once, as
  // fcModified, when it is off the list: the owner looks at what the disk
  // holds then. Names compare by SameFileName. Any thread; takes IgnoreLock.
  void AddIgnore(const std::string& Name);
  void RemoveIgnore(const std::string& Name, int64_t AfterMs = 0);
  bool IsIgnored(const std::string& Name);

  // True for relative names this watcher never reports: names ending
  // ".pondixtmp" (any depth), the program's executable directly in the
  // folder, the trash and everything in it, names containing "..", and
  // names the rules in force ignore (a name alone; folders below included).
  static bool IsFilteredName(const std::string& Name);

 private:
  void Execute();
  // Filters a batch and reports what is left; OnMissed once for overflows.
  void Deliver(const std::vector<platform::TDirChange>& Changes);
  // Drops occurrences whose deadline has passed, for names never asked about.
  void PruneIgnored();
  std::unique_ptr<platform::TDirectoryWatch> OpenWatch() const;

  const std::string Folder;
  const TChangeCallback OnChange;
  const TMissedCallback OnMissed;
  const TTickCallback OnTick;

  // Replaced only on the watcher's thread (Rewatch), which reads it without
  // WatchLock; other threads take WatchLock.
  mutable std::mutex WatchLock;
  std::unique_ptr<platform::TDirectoryWatch> Watch;
  bool Opened = false;
  std::atomic<bool> Terminated{false};
  std::atomic<bool> Finished{false};
  std::atomic<bool> RescanWanted{false};

  std::mutex ReportLock;
  std::vector<std::string> Reported;  // guarded by ReportLock
  // Names that changed in any way (written, made, removed, renamed onto or
  // away) while on the ignore list: once off it, each is looked at again
  // (the user may have saved it a moment after a download put it in place).
  // Guarded by ReportLock.
  std::set<std::string> HeldBack;
  static constexpr size_t MaxHeldBack = 65536;
  void DeliverHeldBack();

  std::mutex IgnoreLock;
  // NameKey -> one deadline tick per occurrence; INT64_MAX while held.
  std::unordered_map<std::string, std::vector<int64_t>> Ignored;

  std::unique_ptr<platform::TWorkerThread> Thread;  // last: starts once all else is set
};

}  // namespace pondix
