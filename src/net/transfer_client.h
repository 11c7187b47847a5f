// The requesting side of the TCP commands: one connection per call, run on
// the calling thread. Network failures never throw.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/types.h"
#include "net/blocks.h"
#include "net/protocol.h"
#include "net/tls.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/socket.h"

namespace pondix {

// Connecting, and each send that makes no progress, may take this long.
constexpr int ClientTimeoutMs = 5000;
// A notice (a delete notice, a sync request, clipboard text) waits no longer
// than this for its connection: a peer that has gone must not hold up the
// sender for long. A peer that accepts but is busy (a private group's
// handshake waits for a free serving thread) is waited for ClientTimeoutMs.
constexpr int NoticeConnectMs = 1500;
// A peer that keeps a connection open without sending a byte for this long
// has failed the request; one that sends slowly but steadily is waited for.
constexpr int ClientIdleLimitMs = 300000;

// The private group every request of this process speaks in: its secure
// channel, or none for the open mode (the default). Set at start, before any
// request; any thread.
void SetRequestGroup(std::shared_ptr<const TTlsContext> Tls);
std::shared_ptr<const TTlsContext> RequestGroup();

using TProgressCallback = std::function<void(int64_t Done, int64_t Total)>;

// The newer commands a peer has shown it lacks (it closed the connection
// without an answer). The caller keeps one per peer for as long as the peer
// is known; each command is then tried once per peer.
struct TPeerAbilities {
  std::atomic<bool> LacksGetFiles{false};
  std::atomic<bool> LacksGetFileRest{false};
  // cmdGetFileRest has been answered; until then one request at a time
  // tries it (Trying), and the others ask as the five commands do.
  std::atomic<bool> HasGetFileRest{false};
  std::atomic<bool> TryingGetFileRest{false};
  // It has answered a cmdGetFiles request.
  std::atomic<bool> HasGetFiles{false};
  std::atomic<bool> LacksListSince{false};
  // cmdListSinceParents, asked first; such a peer is asked with
  // cmdListSinceDeletions, and one that lacks that too with cmdListSince.
  std::atomic<bool> LacksParents{false};
  std::atomic<bool> LacksDeletions{false};
  // cmdBlockDigests and cmdGetRanges. Once it has answered one, a request
  // it closes without an answer is a failure of that request only.
  std::atomic<bool> LacksBlocks{false};
  std::atomic<bool> HasBlocks{false};
  // Where the last run that finished left us with its list; runs against
  // one peer do not overlap, so only that run reads and writes it.
  TListPosition Known;
  // The caller's choice of names (its ignore rules) when Known was reached:
  // changes since Known leave out what another choice would have taken.
  uint64_t KnownUnder = 0;
  // The peer's files last passed over for what stood at their names here;
  // the run's alone, as Known.
  std::set<std::string> InTheWay;
};

// Downloads of this size and up keep what they received when they break,
// and go on from there at the next attempt.
constexpr int64_t ResumeMinSize = 8 * 1024 * 1024;
// A file of this size and up that is here in an older version is updated
// by its blocks: only those that differ travel.
constexpr int64_t DeltaMinSize = 1024 * 1024;
// Parts untouched for this long are removed at start.
constexpr int64_t PartialMaxAgeSeconds = 86400;

// Ends transfers in progress from another thread: their connections are
// shut down and they stop before the next piece. Once cancelled, it stays so.
class TTransferCancel {
 public:
  void Cancel();
  bool Cancelled() const { return Done.load(); }
  // True once cancelled: a connect in progress gives up when it turns true.
  const std::atomic<bool>* Flag() const { return &Done; }
  // Used by the client around each connection; false when already cancelled.
  bool Enter(platform::TConnection* Connection);
  void Leave(platform::TConnection* Connection);

 private:
  std::atomic<bool> Done{false};
  std::mutex Lock;
  std::set<platform::TConnection*> Open;  // guarded by Lock
};

// Files becomes the peer's list. True when the list arrived (it may be
// empty); false, with Files empty, on any failure or cancellation.
bool RequestFileList(const std::string& Address, uint16_t Port, TFileEntries& Files,
                     TTransferCancel* Cancel = nullptr);

struct TDownloadOptions {
  // After each received piece, with bytes so far and the total.
  TProgressCallback OnProgress;
  // When not negative, a peer announcing another size fails the download,
  // and with ModifiedUnix and Peer set, so does a peer whose file has
  // another time (cmdGetFileRest, where the peer has it).
  int64_t ExpectedSize = -1;
  // The last-write time (Unix seconds) the file gets before it is put in
  // place; 0 here and in ModifiedNs leaves the time of writing. The resume
  // machinery (part names, cmdGetFileRest) goes by these whole seconds
  // alone, as peers expect.
  int64_t ModifiedUnix = 0;
  // The nanoseconds past ModifiedUnix (0..999,999,999) the file gets too.
  int32_t ModifiedNs = 0;
  // The execute bit the file gets before it is put in place, where the
  // peer told it; unset, the file has what a new file gets here.
  std::optional<bool> Executable;
  // Called with each directory the download creates (relative name), at once.
  std::function<void(const std::string& RelDir)> OnDirectoryCreated;
  // When set, puts the received temporary file TempRel in the place of
  // LocalName (both relative to Folder) instead of a plain replace; it
  // throws as platform::ReplaceBelow does.
  std::function<void(const std::string& TempRel, const std::string& LocalName)> Install;
  // When set, asked just before the received file goes in the place of
  // LocalName, with what is there now: false when that is no longer the
  // file the decision to fetch was made on. The download is then dropped
  // with TChangedHere.
  std::function<bool(const std::string& LocalName, const platform::TItemInfo& Now)>
      StillAsDecided;
  // When set, called before a directory that downloads go into is created
  // or opened (the files written into it after that need no new look): it
  // throws (platform::TVolumeError) to stop them.
  std::function<void()> CheckFolder;
  // When set (a name relative to the folder, the trash's included), the
  // download builds on this file here: an older version of the file, or
  // the same content under another name. Where the peer has the block
  // commands and its version (ExpectedSize, ModifiedUnix) is at least half
  // made of blocks found in it, only the other blocks travel; every block
  // of the result is checked against the peer's digests. Otherwise the file
  // comes whole.
  std::string BaseName;
  // When set, receives the count of file bytes that came over the network.
  int64_t* Received = nullptr;
  // When set, the digests of files here by version: a download built on a
  // file takes that file's from here when they are known, and leaves those
  // of the file it installs.
  TDigestCache* Digests = nullptr;
  // When set, receives what is at LocalName once the file is in place: its
  // size and time as the disk keeps them (DownloadFile).
  platform::TItemInfo* Written = nullptr;
  TTransferCancel* Cancel = nullptr;
  // What the peer lacks; without it the newer commands are not used.
  TPeerAbilities* Peer = nullptr;
};

// A download that arrived whole but was not put in place: the file there
// changed while it came.
class TChangedHere : public platform::TError {
 public:
  explicit TChangedHere(const std::string& LocalName)
      : platform::TError(LocalName + ": changed here meanwhile") {}
};

// Fetches RemoteName from the peer and installs it as LocalName beneath
// Folder (both relative, '/' separators, past the wire-name rule): missing
// directories are created, the content goes to a temporary file of its own
// in the target's directory (a short name ending ".pondixtmp"), which then
// replaces the target in one step. Nothing is written outside Folder and no
// link is followed on the way (platform/files.h). True when the file is in
// place. A network failure or cancellation gives false, leaves the target as
// it was and removes the temporary file. Local file-system errors throw
// platform::TVolumeError (the volume takes no more) or platform::TError
// (this name only).
// A download of at least ResumeMinSize bytes with ExpectedSize and
// ModifiedUnix set goes through a part file in PartialDirName, named after
// the file and the size and time it is expected to have; a break keeps it,
// and the next download of that file asks the peer only for the rest, with
// the digest of what it holds: the peer sends the rest only when its file
// begins with those bytes, else the file comes whole. A peer without
// cmdGetFileRest always sends it whole.
// A volume error while the file is written names LocalName and the size
// the file needs.
// What changed in the peer's list since Known, with the deletions since
// and each entry's parent (cmdListSinceParents), or as much of that as the
// peer knows to tell (cmdListSinceDeletions, cmdListSince). False when the
// peer cannot be reached or its answer is malformed; a peer that closes at
// the command byte lacks the command, and Peer.LacksParents, then
// Peer.LacksDeletions, then Peer.LacksListSince, is set.
bool RequestListChanges(const std::string& Address, uint16_t Port, const TListPosition& Known,
                        TListChanges& Changes, TPeerAbilities& Peer,
                        TTransferCancel* Cancel = nullptr);

bool DownloadFile(const std::string& Address, uint16_t Port, const std::string& RemoteName,
                  const std::string& Folder, const std::string& LocalName,
                  const TDownloadOptions& Options = {});

// One file of a batch: as DownloadFile's names, and the time it gets.
struct TBatchFile {
  std::string RemoteName;
  std::string LocalName;
  int64_t ModifiedUnix = 0;
  int32_t ModifiedNs = 0;
  int64_t Size = -1;  // when not negative, the size the list gave
  std::optional<bool> Executable = {};  // as TDownloadOptions::Executable
};

struct TBatchResult {
  // brOtherVersion: the peer's file has another size than the list said;
  // it was not installed.
  enum TOutcome { brNotDone, brInstalled, brMissing, brFailed, brChangedHere, brOtherVersion };
  TOutcome Outcome = brNotDone;
  std::string Error;  // brFailed: why this name cannot be written here
  platform::TItemInfo Written;  // brInstalled: the file as the disk keeps it
};

// Fetches the files down one connection (cmdGetFiles) and installs each as
// DownloadFile does, calling OnInstalled(index) as soon as one is in place.
// Results receives one entry per file: brMissing when the peer has no such
// file, brFailed with the reason when this name cannot be written here,
// brNotDone for those the connection or a cancellation left out. False when
// the peer does not speak cmdGetFiles (Options.Peer then records it) or
// already showed so; nothing is fetched then. A volume error throws.
bool DownloadFiles(const std::string& Address, uint16_t Port, const std::string& Folder,
                   const std::vector<TBatchFile>& Files, const TDownloadOptions& Options,
                   std::vector<TBatchResult>& Results,
                   const std::function<void(size_t Index)>& OnInstalled);

// Removes part files untouched for PartialMaxAgeSeconds, and the part
// folder once empty. Never throws.
void RemoveStalePartials(const std::string& Folder);

// The notices: connected within NoticeConnectMs; Cancel (when
// given) ends the wait for a connection at once, and sends nothing once
// cancelled. True when the request was handed to the network.
bool SendDeleteNotice(const std::string& Address, uint16_t Port, const std::string& Name,
                      TTransferCancel* Cancel = nullptr);
bool SendSyncRequest(const std::string& Address, uint16_t Port, TTransferCancel* Cancel = nullptr);
bool SendClipboard(const std::string& Address, uint16_t Port, const std::string& Text,
                   TTransferCancel* Cancel = nullptr);

}  // namespace pondix
