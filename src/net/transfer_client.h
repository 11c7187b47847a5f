// The requesting side of the TCP commands: one connection per call, run on
// the calling thread. Network failures never throw.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "core/types.h"
#include "platform/socket.h"

namespace pondix {

// Connecting, and each send that makes no progress, may take this long.
constexpr int ClientTimeoutMs = 5000;
// A peer that keeps a connection open without sending a byte for this long
// has failed the request; one that sends slowly but steadily is waited for.
constexpr int ClientIdleLimitMs = 300000;

using TProgressCallback = std::function<void(int64_t Done, int64_t Total)>;

// Ends transfers in progress from another thread: their connections are
// shut down and they stop before the next piece. Once cancelled, it stays so.
class TTransferCancel {
 public:
  void Cancel();
  bool Cancelled() const { return Done.load(); }
  // Used by the client around each connection; false when already cancelled.
  bool Enter(platform::TTcpConnection* Connection);
  void Leave(platform::TTcpConnection* Connection);

 private:
  std::atomic<bool> Done{false};
  std::mutex Lock;
  std::set<platform::TTcpConnection*> Open;  // guarded by Lock
};

// Files becomes the peer's list; empty on any failure or cancellation.
void RequestFileList(const std::string& Address, uint16_t Port, TFileEntries& Files,
                     TTransferCancel* Cancel = nullptr);

struct TDownloadOptions {
  // After each received piece, with bytes so far and the total.
  TProgressCallback OnProgress;
  // When not negative, a peer announcing another size fails the download.
  int64_t ExpectedSize = -1;
  // The last-write time (Unix seconds) the file gets before it is put in
  // place; 0 leaves the time of writing.
  int64_t ModifiedUnix = 0;
  // Called with each directory the download creates (relative name), at once.
  std::function<void(const std::string& RelDir)> OnDirectoryCreated;
  // When set, puts the received temporary file TempRel in the place of
  // LocalName (both relative to Folder) instead of a plain replace; it
  // throws as platform::ReplaceBelow does.
  std::function<void(const std::string& TempRel, const std::string& LocalName)> Install;
  TTransferCancel* Cancel = nullptr;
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
bool DownloadFile(const std::string& Address, uint16_t Port, const std::string& RemoteName,
                  const std::string& Folder, const std::string& LocalName,
                  const TDownloadOptions& Options = {});

void SendDeleteNotice(const std::string& Address, uint16_t Port, const std::string& Name);
void SendSyncRequest(const std::string& Address, uint16_t Port);
void SendClipboard(const std::string& Address, uint16_t Port, const std::string& Text);

}  // namespace pondix
