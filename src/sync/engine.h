// Which files move, and moving them: a sync run pulls from one peer every
// file that is missing here or newer there (decide.cpp says which, fetch.cpp
// moves them); deletions arrive as notices and are applied here, and local
// changes go out to every peer as notices (notices.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/run_clock.h"
#include "core/types.h"
#include "fs/file_list.h"
#include "fs/trash.h"
#include "net/transfer_client.h"
#include "platform/files.h"
#include "platform/spin_lock.h"
#include "sync/claims.h"
#include "sync/conflicts.h"
#include "sync/deleted_names.h"
#include "sync/dropped_names.h"
#include "sync/folder_state.h"
#include "sync/notices.h"
#include "sync/progress.h"
#include "sync/rounded_times.h"

namespace pondix {

class TFileWatcher;

// What has been said once and need not be said again: a line per name, not
// one per run. Any thread.
class TSaidOnce {
 public:
  // True the first time What is given.
  bool First(const std::string& What) {
    std::lock_guard<std::mutex> Hold(Lock);
    return Said.insert(What).second;
  }

 private:
  std::mutex Lock;
  std::unordered_set<std::string> Said;  // guarded by Lock
};

struct TSyncStats {
  int32_t Received = 0;
  int32_t Sent = 0;         // left 0 by a run, which only pulls: the caller tells what was served
  bool ListFailed = false;  // the peer's list never arrived: nothing was compared
  bool FolderLost = false;  // the folder is not there: nothing was compared
  bool Unfinished = false;  // something was left undone (a download failed, a connection broke)
};

// Embedded in the application and filled at its construction. Runs and
// delete notices on several threads use it at once.
class TSyncEngine {
 public:
  // Clock: the wall clock as the run trusts it (tests give one of their own).
  TSyncEngine(std::string Folder, TFileList& Entries, platform::TSpinLock& Lock,
              std::unique_ptr<TRunClock> GivenClock = nullptr)
      : Folder(std::move(Folder)),
        Clock(GivenClock ? std::move(GivenClock) : std::make_unique<TRunClock>()),
        Entries(Entries),
        Lock(Lock),
        Deleted(*Clock) {
    FolderHold = platform::TDirectoryHold::Open(this->Folder);
    Deleted.NewGeneration = [this] {
      std::lock_guard<platform::TSpinLock> Hold(this->Lock);
      return this->Entries.NewGeneration();
    };
    Trash.Clock = Clock.get();
    Trash.Recent = &RecentKeeps;
  }

  const std::string Folder;
  // Stamps of deletions and kept files, and the present for the trash's retention.
  const std::unique_ptr<TRunClock> Clock;
  // Where deleted and replaced files are kept; its days are set before any run.
  TTrash Trash{Folder};
  // What the trash took in lately: a peer's file may be one of them under a new name.
  TRecentKeeps RecentKeeps;
  // The block digests of files here, by version: those the server computed
  // and those of files a download built; shared with the server.
  TDigestCache Digests;
  TFileList& Entries;         // the application's Files
  platform::TSpinLock& Lock;  // the application's FilesLock
  TDeletedNames Deleted;
  TFetchClaims Claims;
  TRoundedTimes Rounded;
  // Names of peers' files passed over for good, each told once.
  TSaidOnce PassedOver;
  // This computer's name; set before any run.
  std::string ComputerName;
  // Downloads found in conflict with the version here, until installed.
  TConflictsPending Conflicts;
  // Conflict copies told of, each once.
  TSaidOnce ConflictsTold;
  // For tests: called with the name once its conflict copy is made, before
  // the received version takes its place.
  std::function<void(const std::string& Name)> OnConflictCopied;
  // Ended by the application's Stop: runs stop between pieces.
  TTransferCancel Cancel;
  // Delete notices and sync requests to the peers; stopped by the application's Stop.
  TNoticeSender Notices;
  // Progress of large downloads redrawn in place (a terminal); else plain
  // lines now and then.
  bool RedrawProgress = false;
  // Set once, before any run: the directory the folder's path named at the
  // start, held open. While the path names no readable directory that is
  // this one, the folder is lost: nothing is fetched into it or deleted
  // from it.
  std::shared_ptr<platform::TDirectoryHold> FolderHold;
  std::atomic<bool> FolderLost{false};
  // True when the folder's path names the folder of the start, readable.
  bool FolderIsThere() const;
  // A file that a download found changed here is announced through this
  // (the application's watcher), as any local change.
  std::function<void(const std::string& Name)> OnChangedHere;

  // The folder watcher while it lives. A caller keeps the pointer it got for
  // as long as it uses the watcher, so the watcher outlives every use.
  std::shared_ptr<TFileWatcher> GetWatcher();
  void SetWatcher(std::shared_ptr<TFileWatcher> NewWatcher);

  // What the peer at Address and Port has shown it lacks, kept until
  // ForgetPeer (the peer has left the table).
  std::shared_ptr<TPeerAbilities> PeerAbilities(const std::string& Address, uint16_t Port);
  // What the peer's list has dropped, as far as it was asked; kept until ForgetPeer.
  std::shared_ptr<TDroppedNames> PeerDrops(const std::string& Address, uint16_t Port);
  void ForgetPeer(const std::string& Address);

  // How lines name the peer at Address: as the application last told (a
  // run or a notice of that peer begins), else by the address itself.
  void NamePeer(const std::string& Address, const std::string& Shown);
  std::string PeerName(const std::string& Address);

  // Where the runs left each peer's list, kept from start to start: a peer
  // is asked what changed since then, not for its whole list. A position
  // holds only under the ignore rules it was reached under (RulesPrint, a
  // fingerprint of their text, set whenever they change).
  void SetRulesPrint(const std::string& Print);
  void NotePosition(const std::string& Address, uint16_t Port, const TListPosition& Position);
  // The positions reached since the last call, to be saved.
  std::vector<TStoredPeer> PositionsToSave();
  // The positions saved by an earlier run; before any run.
  void LoadPositions(const std::vector<TStoredPeer>& Stored);

 private:
  std::mutex WatcherLock;
  std::shared_ptr<TFileWatcher> Watcher;  // guarded by WatcherLock
  struct TPeerState {
    std::shared_ptr<TPeerAbilities> Abilities = std::make_shared<TPeerAbilities>();
    std::shared_ptr<TDroppedNames> Drops = std::make_shared<TDroppedNames>();
  };
  TPeerState& PeerState(const std::string& Address, uint16_t Port);  // REQUIRES: PeersLock held
  std::mutex PeersLock;
  // "address:port" -> what is known of the peer; guarded by PeersLock
  std::unordered_map<std::string, TPeerState> Peers;
  // "address:port" -> where its list was left, and whether that is saved;
  // guarded by PeersLock, as is RulesPrint.
  std::unordered_map<std::string, std::pair<TListPosition, bool>> Positions;
  std::string RulesPrint;
  std::unordered_map<std::string, std::string> PeerNames;  // by address; guarded by PeersLock
};

constexpr int64_t ProgressMinSize = 262144;
constexpr int DownloadAttempts = 3;
constexpr int64_t IgnoreAfterDownloadMs = 600;
constexpr int64_t IgnoreAfterDeleteMs = 250;
// Files below ProgressMinSize go in batches down one connection each, this
// many batches at a time; from a peer without batches, this many files at a
// time, one connection each.
constexpr size_t BatchMaxFiles = 256;
constexpr int64_t BatchMaxBytes = 8 * 1024 * 1024;
constexpr size_t BatchMaxNameBytes = 65536;
constexpr int ParallelBatches = 4;
constexpr int MaxParallelDownloads = 4;
// A missing file of this size and up is looked for here under another name
// (or in the trash) before it is fetched; for smaller ones a batch costs
// less than the question.
constexpr int64_t CopyMinSize = 16 * 1024;

// The answer to a peer's question what changed in this folder's list since
// generation Since (its server's ListChanges): the list's changes, or the
// whole list where they are not known, and the deletions noted since.
void ListChangesSince(TSyncEngine& Engine, uint64_t Since, TListChanges& Changes);

// One run against the peer at Address and Port. Entries the local disk
// cannot take (a link or directory in the way, access denied) are passed
// over with a red line; a volume error (disk full, read-only) ends the run
// by throwing platform::TVolumeError. OnWork, when given, is called once
// the decisions are made and there is something to fetch, before the first
// transfer. Its own thread.
void SyncWithPeer(TSyncEngine& Engine, const std::string& Address, uint16_t Port,
                  TSyncStats& Stats, const std::function<void()>& OnWork = {});

}  // namespace pondix
