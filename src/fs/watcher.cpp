#include "fs/watcher.h"

#include <climits>
#include <exception>
#include <utility>

#include "core/captions.h"
#include "fs/ignore_rules.h"
#include "fs/scanner.h"
#include "platform/clock.h"
#include "platform/dir_watch.h"
#include "platform/system.h"

namespace pondix {

namespace {

using platform::TDirChange;

// How often deadlines of names nobody asks about any more are swept out.
constexpr int64_t IgnoreSweepMs = 5000;

constexpr int64_t HeldIgnore = INT64_MAX;

// Pruning this many names gives their memory back to the system.
constexpr size_t LargePruneNames = 4096;

// An exception in the owner's callback costs a line, not the watcher.
template <class TBody>
void Guarded(TBody&& Body) {
  try {
    Body();
  } catch (const std::exception& E) {
    WriteLine(FormatCaption(CaptionError, {E.what()}), clLightRed, lkError);
  }
}

TFileChangeKind KindOf(TDirChange::TAction Action) {
  switch (Action) {
    case TDirChange::dcAdded:
    case TDirChange::dcRenamedNew:
      return fcAdded;
    case TDirChange::dcRemoved:
    case TDirChange::dcRenamedOld:
      return fcRemoved;
    default:
      return fcModified;
  }
}

}  // namespace

TFileWatcher::TFileWatcher(std::string Folder, TChangeCallback OnChange, TMissedCallback OnMissed,
                           TTickCallback OnTick)
    : Folder(std::move(Folder)),
      OnChange(std::move(OnChange)),
      OnMissed(std::move(OnMissed)),
      OnTick(std::move(OnTick)) {
  Watch = OpenWatch();
  Opened = Watch != nullptr;
  Thread = std::make_unique<platform::TWorkerThread>([this] { Execute(); });
}

TFileWatcher::~TFileWatcher() {
  Stop();
  WaitFor();
}

std::unique_ptr<platform::TDirectoryWatch> TFileWatcher::OpenWatch() const {
  // Neither the trash, the state folder nor the parts of large downloads
  // hold anything to report; ignored folders cost no watches.
  return platform::TDirectoryWatch::Open(
      Folder,
      {std::string(TrashFolderName), std::string(StateFolderName), std::string(PartialDirName)},
      ".pondixtmp",
      [](const std::string& RelDir) { return IsIgnoredName(RelDir, true); });
}

void TFileWatcher::Stop() {
  std::lock_guard<std::mutex> Lock(WatchLock);
  Terminated.store(true);
  if (Watch) Watch->Close();
}

void TFileWatcher::WaitFor() {
  if (Thread) Thread->Join();
}

bool TFileWatcher::Incomplete() const {
  std::lock_guard<std::mutex> Lock(WatchLock);
  return Watch && Watch->Incomplete();
}

bool TFileWatcher::Rewatch() {
  std::unique_ptr<platform::TDirectoryWatch> Fresh = OpenWatch();
  if (!Fresh) return false;
  std::unique_ptr<platform::TDirectoryWatch> Old;
  {
    std::lock_guard<std::mutex> Lock(WatchLock);
    if (Terminated.load()) return false;
    Old = std::exchange(Watch, std::move(Fresh));
  }
  if (Old) Old->Close();
  // What changed between the two watches.
  RescanWanted.store(true);
  return true;
}

void TFileWatcher::AddIgnore(const std::string& Name) {
  std::string Key = NameKey(Name);
  std::lock_guard<std::mutex> Lock(IgnoreLock);
  Ignored[std::move(Key)].push_back(HeldIgnore);
}

void TFileWatcher::RemoveIgnore(const std::string& Name, int64_t AfterMs) {
  const std::string Key = NameKey(Name);
  const int64_t Now = platform::TickMs();
  std::lock_guard<std::mutex> Lock(IgnoreLock);
  auto Found = Ignored.find(Key);
  if (Found == Ignored.end()) return;
  std::vector<int64_t>& Deadlines = Found->second;
  // Only a held occurrence is released; one already running out stays as it is.
  for (size_t i = Deadlines.size(); i-- > 0;) {
    if (Deadlines[i] != HeldIgnore) continue;
    if (AfterMs > 0) {
      Deadlines[i] = Now + AfterMs;
    } else {
      Deadlines.erase(Deadlines.begin() + std::ptrdiff_t(i));
      if (Deadlines.empty()) Ignored.erase(Found);
    }
    return;
  }
}

bool TFileWatcher::IsIgnored(const std::string& Name) {
  const std::string Key = NameKey(Name);
  const int64_t Now = platform::TickMs();
  std::lock_guard<std::mutex> Lock(IgnoreLock);
  auto Found = Ignored.find(Key);
  if (Found == Ignored.end()) return false;
  std::erase_if(Found->second, [Now](int64_t Deadline) { return Deadline <= Now; });
  if (!Found->second.empty()) return true;
  Ignored.erase(Found);
  return false;
}

void TFileWatcher::PruneIgnored() {
  const int64_t Now = platform::TickMs();
  size_t Pruned = 0;
  {
    std::lock_guard<std::mutex> Lock(IgnoreLock);
    for (auto It = Ignored.begin(); It != Ignored.end();) {
      std::erase_if(It->second, [Now](int64_t Deadline) { return Deadline <= Now; });
      if (It->second.empty()) {
        It = Ignored.erase(It);
        ++Pruned;
      } else {
        ++It;
      }
    }
    if (Pruned >= LargePruneNames) Ignored.rehash(0);
  }
  // After a large run the names of every file it wrote were here.
  if (Pruned >= LargePruneNames) platform::ReleaseFreeMemory();
}

bool TFileWatcher::IsFilteredName(const std::string& Name) {
  return IsExcludedName(Name) || Name.find("..") != std::string::npos || IsOwnFolderName(Name) ||
         IsIgnoredName(Name);
}

void TFileWatcher::Report(const std::string& Name) {
  std::lock_guard<std::mutex> Lock(ReportLock);
  Reported.push_back(Name);
}

void TFileWatcher::Execute() {
  struct TMarkEnd {
    std::atomic<bool>& Flag;
    ~TMarkEnd() { Flag.store(true); }
  } MarkEnd{Finished};
  if (!Watch) return;
  int64_t MissedDue = platform::TickMs() + MissedRescanMs;
  int64_t SweepDue = platform::TickMs() + IgnoreSweepMs;
  bool Failed = false;
  while (!Terminated.load() && !Failed) {
    std::vector<TDirChange> Changes;
    auto Result = Watch->Wait(WaitSliceMs, Changes);
    if (Result == platform::TDirectoryWatch::wrClosed) break;
    if (Result == platform::TDirectoryWatch::wrFailed) break;
    if (Result == platform::TDirectoryWatch::wrChanges) {
      // Gather what arrives meanwhile into the same batch: a save is often
      // several notices, and names being written by the sync engine are on
      // the ignore list by then.
      platform::SleepMs(BatchPauseMs);
      if (Watch->Wait(0, Changes) == platform::TDirectoryWatch::wrFailed) Failed = true;
      Deliver(Changes);
    }
    std::vector<std::string> Found;
    {
      std::lock_guard<std::mutex> Lock(ReportLock);
      Found.swap(Reported);
    }
    for (const std::string& Name : Found) {
      if (OnChange) Guarded([&] { OnChange(fcModified, Name); });
    }
    DeliverHeldBack();
    const int64_t Now = platform::TickMs();
    if (RescanWanted.exchange(false) || (Incomplete() && Now >= MissedDue)) {
      MissedDue = Now + MissedRescanMs;
      if (OnMissed) Guarded(OnMissed);
    }
    if (Now >= SweepDue) {
      SweepDue = Now + IgnoreSweepMs;
      PruneIgnored();
    }
    if (OnTick) Guarded(OnTick);
  }
}

void TFileWatcher::Deliver(const std::vector<TDirChange>& Changes) {
  bool Missed = false;
  for (const TDirChange& Change : Changes) {
    if (Change.Action == TDirChange::dcOverflow) {
      Missed = true;
      continue;
    }
    if (IsFilteredName(Change.Name)) continue;
    if (IsIgnored(Change.Name)) {
      // Our own write, or someone's right after it: told apart once the
      // name is off the list, by what the disk then holds. Whatever the
      // kind: an editor saves by renaming a new file onto the name, and a
      // file renamed away leaves it.
      std::lock_guard<std::mutex> Lock(ReportLock);
      if (HeldBack.size() < MaxHeldBack) {
        HeldBack.insert(Change.Name);
      } else {
        RescanWanted = true;
      }
      continue;
    }
    if (OnChange) Guarded([&] { OnChange(KindOf(Change.Action), Change.Name); });
  }
  if (Missed && OnMissed) Guarded(OnMissed);
}

void TFileWatcher::DeliverHeldBack() {
  std::vector<std::string> Due;
  {
    std::lock_guard<std::mutex> Lock(ReportLock);
    if (HeldBack.empty()) return;
    Due.assign(HeldBack.begin(), HeldBack.end());
  }
  std::erase_if(Due, [this](const std::string& Name) { return IsIgnored(Name); });
  {
    std::lock_guard<std::mutex> Lock(ReportLock);
    for (const std::string& Name : Due) HeldBack.erase(Name);
  }
  for (const std::string& Name : Due) {
    if (OnChange) Guarded([&] { OnChange(fcModified, Name); });
  }
}

}  // namespace pondix
