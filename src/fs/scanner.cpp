#include "fs/scanner.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "fs/ignore_rules.h"
#include "platform/directory.h"
#include "platform/files.h"
#include "platform/names.h"
#include "platform/sha256.h"
#include "platform/system.h"
#include "platform/thread.h"

namespace pondix {

namespace {

constexpr int64_t SecondsPerDay = 86400;
constexpr int64_t NanosecondsPerSecond = 1000000000;
constexpr double NanosecondsPerDay = 86400e9;
// A day count near today is exact to about 0.6 us (1.3 us from 2079 on), and
// a whole second worked out by another system may be a few units off in the
// last place: a time this close to a whole second is that second.
constexpr int64_t WholeSecondSlackNs = 5000;
// Far beyond any file time; below it whole days and nanoseconds stay exact.
constexpr double FileTimeMaxDays = 1e9;

char FoldAscii(char C) { return (C >= 'A' && C <= 'Z') ? char(C + 32) : C; }

bool SameTextAscii(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i) {
    if (FoldAscii(A[i]) != FoldAscii(B[i])) return false;
  }
  return true;
}

std::atomic<bool> FoldCase{false};

bool IsAscii(std::string_view Text) {
  for (char C : Text) {
    if (static_cast<unsigned char>(C) >= 0x80) return false;
  }
  return true;
}

// Whether an item of the directory Prefix names is listed (or, a directory,
// entered): not the program's own, not the trash, not ignored.
bool Listed(const platform::TDirItem& Item, const std::string& Prefix) {
  const bool Directory = Item.Kind == platform::TDirItem::diDirectory;
  return !IsExcludedName(Item.Name, Directory) && !(Prefix.empty() && IsTrashName(Item.Name)) &&
         !(Directory && IsOwnFolderName(Item.Name) && !IsTrashName(Item.Name)) &&
         !IsIgnoredName(Prefix + Item.Name, Directory);
}

TFileEntry EntryOf(const platform::TDirItem& Item, const std::string& Prefix) {
  TFileEntry Entry;
  Entry.Name = Prefix + Item.Name;
  Entry.Size = Item.Size;
  // The listing's own time is the file's last-write time: no second look.
  Entry.Modified = ModifiedDays(Item.ModifiedUnix, Item.ModifiedNs);
  Entry.Executable = Item.Executable;
  return Entry;
}

bool ScanDirectory(const std::string& Dir, const std::string& Prefix, TFileEntries& Entries,
                   std::vector<std::string>* Unreadable, const std::atomic<bool>* Abandon) {
  if (Abandon && Abandon->load(std::memory_order_relaxed)) return false;
  std::vector<platform::TDirItem> Items;
  if (!platform::ReadDirectory(Dir, Items)) {
    // Vanished or unreadable: nothing is known of what it holds.
    if (Unreadable) Unreadable->push_back(Prefix.empty() ? Prefix : Prefix.substr(0, Prefix.size() - 1));
    return false;
  }
  for (platform::TDirItem& Item : Items) {
    if (!Listed(Item, Prefix)) continue;
    if (Item.Kind == platform::TDirItem::diDirectory) {
      ScanDirectory(Dir + platform::PathSeparator + Item.Name, Prefix + Item.Name + "/", Entries,
                    Unreadable, Abandon);
    } else if (Item.Kind == platform::TDirItem::diFile) {
      Entries.push_back(EntryOf(Item, Prefix));
    }
  }
  return true;
}

// A stretch of the list in the making: the files of one directory that come
// between its subdirectories, or the whole tree below one subdirectory.
struct TScanPart {
  std::string Dir;     // the subdirectory to scan; empty for files already listed
  std::string Prefix;  // its relative name and '/'
  TFileEntries Entries;
  std::vector<std::string> Unreadable;
};

// Most of a scan is the system's work on each file (its size and time), which
// runs as well on several processors as on one: so the tree is cut into
// parts, scanned side by side and joined in order.
constexpr size_t MaxScanThreads = 4;
// Enough parts for the threads to share out evenly; directories are opened
// one level deeper until there are (up to a few levels).
constexpr size_t PartsPerThread = 8;
constexpr int MaxSplitLevels = 3;

// Lists the directory of Part into parts of its own, in order: its files
// (between subdirectories) ready, each subdirectory to scan. False when it
// cannot be read.
bool SplitPart(const TScanPart& Part, std::vector<TScanPart>& Into) {
  std::vector<platform::TDirItem> Items;
  if (!platform::ReadDirectory(Part.Dir, Items)) return false;
  for (platform::TDirItem& Item : Items) {
    if (!Listed(Item, Part.Prefix)) continue;
    if (Item.Kind == platform::TDirItem::diDirectory) {
      TScanPart Below;
      Below.Dir = Part.Dir + platform::PathSeparator + Item.Name;
      Below.Prefix = Part.Prefix + Item.Name + "/";
      Into.push_back(std::move(Below));
    } else if (Item.Kind == platform::TDirItem::diFile) {
      if (Into.empty() || !Into.back().Dir.empty()) Into.emplace_back();
      Into.back().Entries.push_back(EntryOf(Item, Part.Prefix));
    }
  }
  return true;
}

size_t ScanThreads() {
  const size_t Processors = std::thread::hardware_concurrency();
  return std::clamp<size_t>(Processors, 1, MaxScanThreads);
}

}  // namespace

bool ScanFolder(const std::string& Root, TFileEntries& Entries,
                std::vector<std::string>* Unreadable, const std::atomic<bool>* Abandon) {
  Entries.clear();
  TScanPart Top;
  Top.Dir = Root;
  while (Top.Dir.size() > 1 && Top.Dir.back() == platform::PathSeparator) Top.Dir.pop_back();
  std::vector<TScanPart> Parts;
  if (!SplitPart(Top, Parts)) {
    if (Unreadable) Unreadable->push_back(std::string());
    return false;
  }
  const size_t Threads = ScanThreads();
  for (int Level = 1; Level < MaxSplitLevels && Threads > 1; ++Level) {
    size_t Pending = 0;
    for (const TScanPart& Part : Parts) Pending += Part.Dir.empty() ? 0 : 1;
    if (Pending == 0 || Pending >= Threads * PartsPerThread) break;
    std::vector<TScanPart> Finer;
    for (TScanPart& Part : Parts) {
      if (Part.Dir.empty()) {
        Finer.push_back(std::move(Part));
        continue;
      }
      Finer.emplace_back();  // the directory's own place, before what it holds
      if (!SplitPart(Part, Finer)) Finer.back().Unreadable.push_back(
          Part.Prefix.substr(0, Part.Prefix.size() - 1));
    }
    Parts = std::move(Finer);
  }
  std::atomic<size_t> Next{0};
  auto Work = [&] {
    for (size_t i; (i = Next.fetch_add(1)) < Parts.size();) {
      TScanPart& Part = Parts[i];
      if (Part.Dir.empty()) continue;
      ScanDirectory(Part.Dir, Part.Prefix, Part.Entries, Unreadable ? &Part.Unreadable : nullptr,
                    Abandon);
    }
  };
  {
    std::vector<std::unique_ptr<platform::TWorkerThread>> Helpers;
    for (size_t t = 1; t < Threads; ++t) Helpers.push_back(std::make_unique<platform::TWorkerThread>(Work));
    Work();
  }
  size_t Count = 0;
  for (const TScanPart& Part : Parts) Count += Part.Entries.size();
  Entries.reserve(Count);
  for (TScanPart& Part : Parts) {
    std::move(Part.Entries.begin(), Part.Entries.end(), std::back_inserter(Entries));
    TFileEntries().swap(Part.Entries);
    if (Unreadable) Unreadable->insert(Unreadable->end(), Part.Unreadable.begin(), Part.Unreadable.end());
  }
  // Abandoned half way, the list says nothing of what it left out.
  return !(Abandon && Abandon->load());
}

bool ScanBelow(const std::string& Root, const std::string& RelDir, TFileEntries& Entries,
               std::vector<std::string>* Unreadable) {
  if (RelDir.empty()) return false;
  return ScanDirectory(LocalPath(Root, RelDir), RelDir + "/", Entries, Unreadable, nullptr);
}

double GetFileModified(const std::string& Path) {
  return ModifiedDays(platform::FileModifiedUnix(Path));
}

double ModifiedDays(int64_t UnixSeconds, int32_t Nanoseconds) {
  if (Nanoseconds == 0) {
    return UnixSeconds == 0 ? 0.0 : double(UnixSeconds) / double(SecondsPerDay) + UnixEpochDays;
  }
  // Whole days apart from the rest of the time, so that their sum is the one
  // rounding: the nearest day count, which ModifiedUnixTime turns back.
  int64_t Days = UnixSeconds / SecondsPerDay;
  int64_t Rest = UnixSeconds % SecondsPerDay;
  if (Rest < 0) {
    Rest += SecondsPerDay;
    --Days;
  }
  const double Fraction =
      (double(Rest) * double(NanosecondsPerSecond) + double(Nanoseconds)) / NanosecondsPerDay;
  return (double(Days) + UnixEpochDays) + Fraction;
}

TUnixTime ModifiedUnixTime(double Days) {
  if (Days == 0) return {};
  if (!(std::fabs(Days) < FileTimeMaxDays)) {
    return {RoundSeconds((Days - UnixEpochDays) * double(SecondsPerDay)), 0};
  }
  const double WholeDays = std::floor(Days);
  // Exact: the fraction needs no more bits than the day count has.
  const double Fraction = Days - WholeDays;
  int64_t Seconds = (int64_t(WholeDays) - int64_t(UnixEpochDays)) * SecondsPerDay;
  int64_t Nanoseconds = std::llround(Fraction * NanosecondsPerDay);
  Seconds += Nanoseconds / NanosecondsPerSecond;
  Nanoseconds %= NanosecondsPerSecond;
  if (Nanoseconds < WholeSecondSlackNs) return {Seconds, 0};
  if (Nanoseconds > NanosecondsPerSecond - WholeSecondSlackNs) return {Seconds + 1, 0};
  // The day count stands for a small range of times: the roundest of them,
  // so that a time made in microseconds comes back as it was made.
  for (const int64_t Unit : {1000, 100}) {
    const int64_t Round = (Nanoseconds + Unit / 2) / Unit * Unit;
    if (Round < NanosecondsPerSecond && ModifiedDays(Seconds, int32_t(Round)) == Days) {
      return {Seconds, int32_t(Round)};
    }
  }
  return {Seconds, int32_t(Nanoseconds)};
}

std::string ComputeFileHash(const std::string& Path) {
  std::unique_ptr<platform::TFileReader> File = platform::TFileReader::Open(Path);
  if (!File) return std::string();
  platform::TSha256 Hash;
  std::vector<char> Buffer(65536);
  for (;;) {
    int64_t Count = File->Read(Buffer.data(), Buffer.size());
    if (Count <= 0) break;  // end of file, or a failed read ends it the same way
    Hash.Update(Buffer.data(), size_t(Count));
  }
  return platform::DigestHex(Hash.Final());
}

TFileEntry* FindEntry(TFileEntries& Entries, std::string_view Name) {
  for (TFileEntry& Entry : Entries) {
    if (SameFileName(Entry.Name, Name)) return &Entry;
  }
  return nullptr;
}

bool RemoveEntry(TFileEntries& Entries, std::string_view Name) {
  for (size_t i = Entries.size(); i-- > 0;) {
    if (SameFileName(Entries[i].Name, Name)) {
      Entries.erase(Entries.begin() + std::ptrdiff_t(i));
      return true;
    }
  }
  return false;
}

void SetNamesFoldCase(bool Fold) { FoldCase.store(Fold); }

bool NamesFoldCase() { return FoldCase.load(std::memory_order_relaxed); }

std::string NameKey(std::string_view Name) {
  return NamesFoldCase() ? platform::FoldLetterCase(Name) : std::string(Name);
}

bool SameFileName(std::string_view A, std::string_view B) {
  if (A == B) return true;
  if (!NamesFoldCase()) return false;
  // Plain ASCII, the usual name, folds the same on every system.
  if (IsAscii(A) && IsAscii(B)) return SameTextAscii(A, B);
  return platform::FoldLetterCase(A) == platform::FoldLetterCase(B);
}

bool EndsWithText(std::string_view Text, std::string_view Suffix) {
  return Text.size() >= Suffix.size() &&
         SameTextAscii(Text.substr(Text.size() - Suffix.size()), Suffix);
}

bool IsExcludedName(std::string_view Name, bool Directory) {
  return EndsWithText(Name, ".pondixtmp") ||
         (!Directory && SameTextAscii(Name, platform::ExecutableName()));
}

std::string LocalPath(const std::string& Folder, std::string_view Name) {
  std::string Path = Folder;
  if (Path.empty() || Path.back() != platform::PathSeparator) Path += platform::PathSeparator;
  for (char C : Name) Path += C == '/' ? platform::PathSeparator : C;
  return Path;
}

}  // namespace pondix
