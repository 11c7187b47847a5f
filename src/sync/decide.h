// Which of a peer's files a run fetches: the decision for each entry of the
// peer's list, and the look again once the name is claimed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/types.h"
#include "platform/files.h"
#include "sync/engine.h"

namespace pondix {

// The program's own kinds of file are never taken from a peer: a peer on
// another system may list what is our executable here.
bool IsOwnFileName(const std::string& Name);

// The list's time for what the disk shows.
double DiskDays(const platform::TItemInfo& Info);

// The same item as before: nothing was written to it, made or removed there.
bool SameItem(const platform::TItemInfo& A, const platform::TItemInfo& B);

// What the disk holds at names the list does not know. A folder found
// missing is remembered, so its files cost no look each: a peer that joins
// empty has thousands of them.
class TDiskLook {
 public:
  explicit TDiskLook(const std::string& Folder) : Folder(Folder) {}
  platform::TItemInfo At(const std::string& Name);
  // What is at Name now: a folder found missing before is looked for again.
  platform::TItemInfo Now(const std::string& Name);

 private:
  const std::string& Folder;
  std::unordered_map<std::string, bool> Directories;  // relative name -> a directory there
  // The folder looked in last, held open: names come folder by folder.
  std::unique_ptr<platform::TDirectoryBelow> Held;
};

// dcInTheWay: not fetched, for what stands at its name here (a folder, a
// link, a pipe); once that has gone, the file is fetched. dcSetMode: the
// version here is the peer's, but its execute bit has changed there.
enum TDecision { dcSkip, dcDownload, dcResendDelete, dcInTheWay, dcSetMode };

// What a run against the peer at PeerAddress does with its entry R, made
// from RParent; LocalName is set to the name the file has, or gets, here.
// A download of a version made apart from the one here is noted in
// Engine.Conflicts: the version here is kept beside it. ModeNews: R's
// execute bit is told, and R is listed as changed since the last run
// (not in a whole list, where a bit unlike ours may be the older one).
TDecision Decide(TSyncEngine& Engine, TDiskLook& Disk, const std::string& PeerAddress,
                 const TFileEntry& R, const TFileVersion& RParent, std::string& LocalName,
                 bool ModeNews = false);

// One file to fetch: the peer's entry, the name it gets here, and what was
// at that name when the run last looked.
struct TFetchJob {
  const TFileEntry* Remote;
  std::string LocalName;
  platform::TItemInfo Before;
  // A file here of the same size and time (relative name, the trash's
  // included) that may hold the same content: built on, it spares the
  // transfer of every block the two share.
  std::string Base = {};
  // The version R was made from, as the peer tells it.
  TFileVersion Parent = {};
  // R's execute bit, where the peer tells it.
  std::optional<bool> Executable = {};
};

// Whether the file is still to be fetched, judged by the disk now: another
// run may have put it in place since this run decided, or the user changed
// or deleted it. Keeps what is there in Job.Before.
bool StillWanted(TSyncEngine& Engine, TDiskLook& Disk, TFetchJob& Job);

}  // namespace pondix
