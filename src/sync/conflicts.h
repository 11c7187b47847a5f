// Files changed on two computers since the version they last had in
// common: the rule that tells them, the name the losing version is kept
// under beside the winner, and the copy that keeps it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/types.h"

namespace pondix {

TFileVersion VersionOf(const TFileEntry& Entry);
// The same size, and times the same as CompareModified compares them.
bool SameVersion(const TFileVersion& A, const TFileVersion& B);

// Whether the peer's version Remote, made from RemoteParent, and the one
// made here, Local with its lineage, were made apart: each side changed the
// file since the version the two last had in common. Where that cannot be
// known (a version downloaded here, no parent from the peer) they were not:
// the newer wins.
bool MadeApart(const TFileVersion& Local, const TFileLineage& Lineage, const TFileVersion& Remote,
               const TFileVersion& RemoteParent);

// "dir/notes.conflict-<computer>-<yyyymmdd-hhmmss>[-<copy>].txt" for
// "dir/notes.txt": the version of Computer last written at ModifiedUnix
// (the stamp in UTC). A leaf that would pass 255 bytes has its stem cut.
std::string ConflictCopyName(std::string_view RelName, std::string_view Computer,
                             int64_t ModifiedUnix, int Copy = 1);
// Whether RelName is such a name. Original receives the name it was kept
// beside (as far as a cut stem tells), Computer whose version it holds.
bool ParseConflictCopyName(std::string_view RelName, std::string* Original = nullptr,
                           std::string* Computer = nullptr);

// The downloads runs have found in conflict with the version here, by local
// name (runs against several peers may find several): at the install of
// one of them, the version here is kept as a conflict copy. One whose
// download never comes never matches an install.
class TConflictsPending {
 public:
  struct TConflict {
    std::string Peer;  // the computer whose version wins, as the console names it
    TFileVersion Remote;
  };
  void Add(const std::string& LocalName, TConflict Conflict);
  // The conflict of the version of Size about to be installed at
  // LocalName; those of its other versions go with it, as the version here
  // does.
  bool Take(const std::string& LocalName, int64_t Size, TConflict& Conflict);

  // Where the version here won: the copy the peer is to make of its own,
  // told of when it arrives (only the peer can tell whether the two held
  // the same bytes, and then makes none).
  void Foresee(const std::string& CopyName, const std::string& Name, const std::string& Loser);
  bool TakeForeseen(const std::string& CopyName, std::string& Name, std::string& Loser);

 private:
  std::mutex Lock;
  std::unordered_map<std::string, std::vector<TConflict>> Pending;  // guarded by Lock
  // copy name -> the name and the computer whose version it keeps; guarded by Lock
  std::unordered_map<std::string, std::pair<std::string, std::string>> Foreseen;
};

// Keeps the file LocalName below Root as it is under its conflict copy
// name, as the version of Computer, unless TempRel (the winning version,
// about to take its place) holds the same bytes. CopyName receives the
// name; false when no copy was made. Failures throw as the folder's writes do.
bool KeepConflictCopy(const std::string& Root, const std::string& Computer,
                      const std::string& LocalName, const std::string& TempRel,
                      std::string& CopyName);

// The yellow line of a conflict settled with the version here losing.
void ReportConflict(const std::string& Name, const std::string& Loser, const std::string& Winner,
                    const std::string& CopyName);
// The yellow line of a conflict copy made elsewhere, on its arrival: with
// both computers where the conflict was seen here (Winner, this computer).
void ReportConflictCopyArrived(TConflictsPending& Conflicts, const std::string& CopyName,
                               const std::string& Winner);

}  // namespace pondix
