// The trash: what Pondix removes or overwrites in the synced folder is first
// kept in TrashFolderName at its root, under its relative path with the
// time of removal (UTC, which never repeats an hour) added before the
// extension (docs/report.txt removed on 2026-12-16 at 09:15:02 UTC is kept as
// .pondix-trash/docs/report~2026-12-16_091502Z.txt; another removal of that
// name in the same second gets "-2" after the time, and so on), until it is
// older than the retention. Names that older versions gave, with the local
// time and no "Z", are read as the moment they stand for. Keeping costs no
// copy of the data: a removed file is moved there; the old version of a
// replaced file gets a second name there (a hard link) before the new one
// takes its place in one step, or, where the volume has no hard links, is
// moved there just before. A kept name that would pass 255 bytes is
// shortened (its stem cut, a digest of the whole leaf added); a name file
// "~<digest>.name" beside it keeps the whole leaf for --restore. A file on a
// drive mounted inside the folder reaches the trash as a copy, as no link or
// move crosses drives.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/run_clock.h"
#include "core/types.h"
#include "platform/files.h"

namespace pondix {

// Retention runs at start and then this often.
constexpr int64_t TrashSweepIntervalMs = 24 * 3600 * 1000;

// The files the trash took in lately, with their size and time as they were
// kept: a file removed here that a peer still has under another name (a
// folder renamed there) is then found here, not fetched again. The newest
// MaxKept are remembered. Any thread.
class TRecentKeeps {
 public:
  static constexpr size_t MaxKept = 4096;
  struct TKept {
    std::string Kept;      // relative to the synced folder, inside the trash
    std::string Original;  // where it was
    platform::TItemInfo Info;
  };
  void Add(std::string Kept, std::string Original, const platform::TItemInfo& Info);
  // Those that Wanted says yes to, newest first.
  template <typename TWanted>
  std::vector<TKept> Select(TWanted Wanted) const {
    std::vector<TKept> Found;
    std::lock_guard<std::mutex> Hold(Lock);
    for (auto It = Items.rbegin(); It != Items.rend(); ++It)
      if (Wanted(*It)) Found.push_back(*It);
    return Found;
  }

 private:
  mutable std::mutex Lock;
  std::deque<TKept> Items;  // oldest first; guarded by Lock
};

// One folder's trash and how long it keeps. Plain settings: any thread, any
// number of threads at once.
struct TTrash {
  std::string Folder;
  // Stamps the removals (never one earlier than the one before); none: the
  // wall clock as it is.
  TRunClock* Clock = nullptr;
  int Days = DefaultTrashDays;  // 0: off, files are deleted and replaced without a copy kept
  // False: the old version of a replaced file is moved to the trash, as on
  // a volume without hard links.
  bool UseLinks = true;
  // When set, learns each file kept.
  TRecentKeeps* Recent = nullptr;

  // Removes the regular file RelName ('/' separators), keeping it in the
  // trash. False when no regular file is there (a folder or link is left
  // alone). When it cannot be kept, throws platform::TError naming the file
  // and leaves it where it is. NowUnix 0: the clock's time.
  bool RemoveFile(const std::string& RelName, int64_t NowUnix = 0) const;

  // Says whether the file found at a name is still the version to remove.
  using TStill = std::function<bool(const platform::TItemInfo&)>;
  enum TRemoved { rmRemoved, rmNoFile, rmChanged };
  // RemoveFile for one version only: Still is asked just before the file
  // leaves its place, and again about the file as the trash then holds it.
  // A file written between the two goes back to its place (rmChanged); when
  // a new one has taken that place meanwhile, both stay, the new one at the
  // name. With the trash off, only the first question is asked.
  TRemoved RemoveVersion(const std::string& RelName, const TStill& Still,
                         int64_t NowUnix = 0) const;

  // Puts the file TempRel in the place of RelName as platform::ReplaceBelow
  // does, keeping the file that was there in the trash. When the old file
  // cannot be kept, throws platform::TError naming it and replaces nothing.
  void Replace(const std::string& TempRel, const std::string& RelName, int64_t NowUnix = 0) const;
};

// One file in the trash, as its name tells.
struct TKeptFile {
  std::string Kept;      // relative to the synced folder, inside the trash
  std::string Original;  // relative name of the place it was removed from
  std::string Stamp;     // removal time, UTC, "2026-12-16_091502Z"
  int Copy = 1;          // 2, 3, ... for later removals in the same second
  int64_t Size = 0;
};

// UnixSeconds as kept names carry it: "2026-12-16_091502Z". Such stamps sort
// as the times they stand for.
std::string TrashStamp(int64_t UnixSeconds);
// The moment a stamp stands for (an older version's local stamp too).
int64_t StampUnixSeconds(std::string_view Stamp);

// The name under which RelName is kept (relative to the trash folder).
std::string KeptName(std::string_view RelName, std::string_view Stamp, int Copy = 1);

// Reads a name relative to the trash folder back into Kept (all but Kept
// and Size). False for a name that no kept file carries.
bool ParseKeptName(std::string_view InTrash, TKeptFile& Kept);

// Every file kept in Folder's trash. Files there that carry no removal time
// are counted in Others (when given) and left out.
std::vector<TKeptFile> ListTrash(const std::string& Folder, int64_t* Others = nullptr);

struct TTrashPurge {
  int Removed = 0;   // kept files past the retention, deleted
  int Failed = 0;    // past the retention, but could not be deleted
  int64_t Left = 0;  // files the trash still holds
};
// Deletes the kept files removed more than Days days before NowUnix, then
// every empty folder of the trash (the trash folder too).
TTrashPurge PurgeTrash(const std::string& Folder, int Days, int64_t NowUnix);

// Reads a local date-time, "2026-12-16", "2026-12-16 10:15" or
// "2026-12-16 10:15:02" ("T" or "_" may stand for the blank, and 1015 or
// 101502 for the time), or a time alone ("10:15", today), as a stamp. False
// when Text is none of these.
bool ParseLocalDateTime(std::string_view Text, int64_t NowUnix, std::string& Stamp);

struct TRestoreReport {
  std::vector<TKeptFile> Restored;
  std::vector<std::pair<TKeptFile, std::string>> Left;  // a version not put back, and why
};
// Puts back, for every name removed at SinceStamp or later, its newest kept
// version, never over anything at its place (that version stays in the
// trash and is listed in Left). A restored file gets NowUnix as its
// last-write time, so that a running Pondix passes it on as a new change.
// Empty folders of the trash are removed afterwards.
TRestoreReport RestoreFromTrash(const std::string& Folder, std::string_view SinceStamp,
                                int64_t NowUnix);

}  // namespace pondix
