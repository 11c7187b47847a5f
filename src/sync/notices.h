// Notices between peers: a peer's delete notice applied here, and the
// notices that local changes send to every peer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/types.h"
#include "net/transfer_client.h"
#include "platform/thread.h"

namespace pondix {

class TSyncEngine;

// Deletes the local file Name on the notice of the peer From, or removes
// the folder Name once it is empty. A file goes only when From's list held
// Name as a file and holds it no more (asked of From when not known here):
// a folder, link or pipe of that name there is no file of ours. A peer too
// old to be asked is taken at its word. Without From (the notice's sender
// unknown to the caller: tests) nothing is asked. False when a file that
// was to go could not be deleted. Server thread.
bool ApplyRemoteDelete(TSyncEngine& Engine, const std::string& Name,
                       const TPeerInfo* From = nullptr);

// Takes on a deletion a peer's list tells of (its address FromAddress): the
// file goes (into the trash) when it is here in the very version deleted,
// or older; a version changed after that one stays, and goes to the peers
// as a change. A deletion
// taken on before, and undone here since, stays undone: the new file wins.
// An undone deletion undoes it here too. False when a file that should go
// could not be deleted.
bool ApplyDeletionNote(TSyncEngine& Engine, const TDeletionNote& Note,
                       const std::string& FromAddress);

// The notices to the other peers (delete notices, sync requests). Each
// peer's go out in order on a thread of their own, so that a peer that has
// gone holds up neither the others nor the change that caused them; a
// connect waits NoticeConnectMs at most, and Stop ends every wait at once.
// Any thread.
class TNoticeSender {
 public:
  // One notice to one peer: Name is empty for a sync request, else the
  // deleted file's name. Stops waiting for the peer once Cancel is cancelled.
  // False when the notice did not reach the peer.
  using TSend = std::function<bool(const std::string& Address, uint16_t Port,
                                   const std::string& Name, TTransferCancel& Cancel)>;
  using TFailed = std::function<void(const std::string& Address)>;
  // The transfer client's SendDeleteNotice and SendSyncRequest; tests give their own.
  explicit TNoticeSender(TSend Send = {});
  ~TNoticeSender();  // Stop(0)
  TNoticeSender(const TNoticeSender&) = delete;
  TNoticeSender& operator=(const TNoticeSender&) = delete;

  // Told, on the notice's thread and with no lock held, of each notice that
  // did not reach its peer (not of those Stop ended): the peer may have
  // missed a change. Set before the first notice.
  void SetOnFailed(TFailed Given);

  void SyncRequest(const TPeerInfo& Peer);
  void DeleteNotice(const TPeerInfo& Peer, const std::string& Name);
  // Drops what waits for the peer at Address: it has left.
  void Forget(const std::string& Address);
  // Gives the notices under way until DeadlineTick (platform::TickMs) to go
  // out, then drops the rest and ends every wait for a peer; returns once
  // every thread has ended. Later notices are dropped.
  void Stop(int64_t DeadlineTick);
  // For tests: true once nothing waits or is being sent, within TimeoutMs.
  bool WaitIdle(int64_t TimeoutMs);

 private:
  const TSend Send;
  TFailed OnFailed;  // guarded by Lock
  struct TPeerQueue {
    std::string Address;
    uint16_t Port = 0;
    std::deque<std::string> Waiting;  // as TSend's Name
    bool Busy = false;                // its thread is sending
    std::unique_ptr<platform::TWorkerThread> Thread;
  };

  void Add(const TPeerInfo& Peer, std::string Name);
  // The body of a peer's thread: sends until its queue is empty.
  void Drain(TPeerQueue& Queue);
  // REQUIRES: Lock held.
  bool AllIdle() const;

  std::mutex Lock;  // guards the fields below
  std::condition_variable Idle;
  std::map<std::string, TPeerQueue> Queues;  // by "address:port"; only grows
  bool Stopped = false;                      // no notice is taken from then on
  TTransferCancel Cancel;
};

// A sync request to every peer.
void NotifyPeersChanged(TSyncEngine& Engine, const TPeerInfoDynArray& Peers);
// A delete notice for Name to every peer.
void NotifyPeersDeleted(TSyncEngine& Engine, const std::string& Name,
                        const TPeerInfoDynArray& Peers);

}  // namespace pondix
