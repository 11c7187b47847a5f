// Listing the synced folder, and the small operations on lists and files
// that the rest of the program shares. Stateless; takes no lock: callers own
// the lists they pass (the shared list only under FilesLock).
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "core/types.h"

namespace pondix {

// Fills Entries (emptied first) with every regular file under Root, in
// depth-first pre-order, names relative with '/' separators. Links, special
// files, the program's own files, the trash and ignored names (the rules in
// force, fs/ignore_rules.h) are left out. A directory
// that cannot be read contributes nothing, and its relative name goes to
// Unreadable when given: what it holds is unknown, not gone. False when Root
// itself cannot be read, and when *Abandon (when given) turned true before
// the end: a scan of a large folder gives up within a directory of Stop.
bool ScanFolder(const std::string& Root, TFileEntries& Entries,
                std::vector<std::string>* Unreadable = nullptr,
                const std::atomic<bool>* Abandon = nullptr);

// Appends the regular files below the directory RelDir of Root, as
// ScanFolder lists them; false when RelDir cannot be read.
bool ScanBelow(const std::string& Root, const std::string& RelDir, TFileEntries& Entries,
               std::vector<std::string>* Unreadable = nullptr);

// Last-write time of a file as a UTC day count in whole seconds, or 0.
double GetFileModified(const std::string& Path);

// A file's last-write time, Unix seconds and the nanoseconds past them
// (0..999,999,999), as a UTC day count; both 0 stays 0, "no time known". A
// whole second gives the very number lists have always carried for it.
double ModifiedDays(int64_t UnixSeconds, int32_t Nanoseconds = 0);

// A file time as Unix seconds and the nanoseconds past them.
struct TUnixTime {
  int64_t Seconds = 0;
  int32_t Nanoseconds = 0;  // 0..999,999,999
};

// The time a file gets for a listed day count, the inverse of ModifiedDays:
// the roundest time (whole microseconds, else 100 ns units) that lists again
// as the very same number, also where the system keeps 100 ns units. Within
// 5 us of a whole second, about what a day count tells, it is that second.
// 0 gives 0; a count beyond any file time gives whole seconds, saturated as
// RoundSeconds does.
TUnixTime ModifiedUnixTime(double Days);

// SHA-256 of the file's content as 64 lower-case hex digits; empty when the
// file cannot be opened.
std::string ComputeFileHash(const std::string& Path);

// The first entry whose name is SameFileName-equal to Name, or nullptr.
TFileEntry* FindEntry(TFileEntries& Entries, std::string_view Name);

// Removes the last matching entry; false when none matched.
bool RemoveEntry(TFileEntries& Entries, std::string_view Name);

// The program's own files: names ending ".pondixtmp", and a file named as
// the executable (platform::ExecutableName: "pondix.exe", or "pondix" where
// programs have no extension). Only the suffix excludes a Directory: one
// named "pondix" is the user's own.
bool IsExcludedName(std::string_view Name, bool Directory = false);

// How the names of the synced folder compare: exactly (the default), or
// with letter case folded as the folder's file system folds it
// (platform::FoldsLetterCase). Set once at start, before any list, memory
// of deletions, claim or ignore list holds a name.
void SetNamesFoldCase(bool Fold);
bool NamesFoldCase();

// The key under which names denote one file here: Name itself, or its
// folded form (platform::FoldLetterCase) where the file system folds case.
std::string NameKey(std::string_view Name);

// Two names for one file here: equal NameKeys.
bool SameFileName(std::string_view A, std::string_view B);

// True when Text ends with Suffix, ASCII letters matched in either case
// (the program's own names, whatever the file system does with case).
bool EndsWithText(std::string_view Text, std::string_view Suffix);

// The local path of a relative '/' name below Folder.
std::string LocalPath(const std::string& Folder, std::string_view Name);

}  // namespace pondix
