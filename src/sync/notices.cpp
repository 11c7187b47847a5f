#include "sync/notices.h"

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "core/captions.h"
#include "fs/ignore_rules.h"
#include "fs/watcher.h"
#include "net/safe_name.h"
#include "net/transfer_client.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/files.h"
#include "sync/decide.h"
#include "sync/engine.h"
#include "sync/run_parts.h"

namespace pondix {

namespace {

// Whether the notice of From about Name may take the file LocalName here;
// says why not when it may not. Note receives the deletion as the peer
// tells it, when it does.
bool DroppedAsAFile(TSyncEngine& Engine, const TPeerInfo& From, const std::string& Name,
                    const std::string& LocalName, TDeletionNote& Note) {
  TDropAnswer Answer = daUnknown;
  // Port 0: the peer has left the table meanwhile, and cannot be asked.
  if (From.Port != 0) {
    const std::shared_ptr<TPeerAbilities> Abilities = Engine.PeerAbilities(From.Address, From.Port);
    if (Abilities->LacksListSince) return true;
    Answer = Engine.PeerDrops(From.Address, From.Port)
                 ->Find(
                     Name,
                     [&](const TListPosition& Since, TListChanges& Changes) {
                       return RequestListChanges(From.Address, From.Port, Since, Changes,
                                                 *Abilities, &Engine.Cancel);
                     },
                     &Note);
    // Found out just now to be of a version without the question.
    if (Answer == daUnknown && Abilities->LacksListSince) return true;
  }
  if (Answer == daDropped) return true;
  const std::string Who = From.Name.empty() ? From.Address : From.Name;
  ReportSkipped(LocalName,
                Answer == daNotDropped
                    ? "not deleted: no file of that name has left the list of " + Who
                    : "not deleted: " + Who + " cannot say whether a file of that name left its list");
  return false;
}

// The file here is a change made after the version a deletion took: newer,
// or as old with another size. An older copy is no change of it.
bool ChangedSince(const TFileEntry& Local, const TDeletionNote& Note) {
  const int Newer = CompareModified(Local.Modified, Note.Modified);
  return Newer > 0 || (Newer == 0 && Local.Size != Note.Size);
}

// Whether the file on disk is still the one a deletion may take: the
// version listed here (Version) when there is one, as the list can be a
// moment behind the disk; else, with the peer's deletion (Origin), no
// change made after it; else any.
TTrash::TStill StillToDelete(const TFileEntry* Version, const TDeletionNote* Origin) {
  if (Version) {
    return [Size = Version->Size, Modified = Version->Modified](const platform::TItemInfo& Info) {
      return Info.Size == Size && CompareModified(DiskDays(Info), Modified) == 0;
    };
  }
  if (Origin) {
    return [Note = *Origin](const platform::TItemInfo& Info) {
      return !ChangedSince({std::string(), Info.Size, DiskDays(Info), std::string()}, Note);
    };
  }
  return nullptr;
}

// Takes the file LocalName (listed as Version, when it is) into the trash
// on a peer's word, and remembers the deletion. False when it is still here.
bool DeleteHere(TSyncEngine& Engine, const std::string& LocalName, const TFileEntry* Version,
                const std::string& FromAddress, const TDeletionNote* Origin) {
  const std::shared_ptr<TFileWatcher> Watcher = Engine.GetWatcher();
  if (Watcher) Watcher->AddIgnore(LocalName);
  TTrash::TRemoved Removed = TTrash::rmNoFile;
  std::string Failure = "not deleted";
  try {
    Removed = Engine.Trash.RemoveVersion(LocalName, StillToDelete(Version, Origin));
  } catch (const platform::TError& E) {
    Failure = E.what();
  }
  if (Removed == TTrash::rmRemoved) {
    WriteLine(TimedCaption(CaptionLocalDelete, {LocalName, Engine.PeerName(FromAddress)}),
              clLightRed);
    Engine.Deleted.Remember(LocalName, FromAddress, Version, Origin);
    std::lock_guard<platform::TSpinLock> Hold(Engine.Lock);
    Engine.Entries.Remove(LocalName);
  } else if (Removed == TTrash::rmChanged) {
    // Written here after the version the list holds: the watcher's word of
    // it may have been passed over as ours, so the change is told here.
    ReportSkipped(LocalName, "not deleted: changed here meanwhile");
    if (Engine.OnChangedHere) Engine.OnChangedHere(LocalName);
  } else {
    // Still here, so still listed: saying it was deleted would be wrong.
    ReportSkipped(LocalName, "cannot delete: " + Failure);
  }
  if (Watcher) Watcher->RemoveIgnore(LocalName, IgnoreAfterDeleteMs);
  return Removed != TTrash::rmNoFile;
}

// A name of a peer's that may be deleted here at all.
bool MayDeleteName(TSyncEngine& Engine, const std::string& Name) {
  return Name.find("..") == std::string::npos && IsSafeWireName(Name) && !IsOwnFileName(Name) &&
         !Engine.FolderLost && Engine.FolderIsThere();
}

}  // namespace

bool ApplyRemoteDelete(TSyncEngine& Engine, const std::string& Name, const TPeerInfo* From) {
  if (!MayDeleteName(Engine, Name)) return true;
  std::string LocalName = Name;
  std::optional<TFileEntry> Listed;
  {
    std::lock_guard<platform::TSpinLock> Hold(Engine.Lock);
    if (const TFileEntry* L = Engine.Entries.Find(Name)) {
      LocalName = L->Name;
      Listed = *L;
    }
  }
  const platform::TItemInfo Item = platform::StatBelow(Engine.Folder, LocalName);
  // Ignored here, by the shared rules or by this computer's own: it stays.
  if (IsIgnoredName(LocalName, Item.Kind == platform::TItemInfo::ikDirectory)) return true;
  if (Item.Kind == platform::TItemInfo::ikDirectory) {
    // A folder removed on the peer: its files come as notices of their
    // own; the folder goes once nothing is left in it.
    const std::shared_ptr<TFileWatcher> Watcher = Engine.GetWatcher();
    if (Watcher) Watcher->AddIgnore(LocalName);
    // Remembered, so that a late notice of its removal is not taken for the user's.
    if (platform::RemoveEmptyDirectoryBelow(Engine.Folder, LocalName)) {
      Engine.Deleted.Remember(LocalName, From ? From->Address : std::string());
    }
    if (Watcher) Watcher->RemoveIgnore(LocalName, IgnoreAfterDeleteMs);
    return true;
  }
  if (Item.Kind != platform::TItemInfo::ikFile) return true;
  TDeletionNote Note;
  if (From && !DroppedAsAFile(Engine, *From, Name, LocalName, Note)) return true;
  const bool Told = !Note.Name.empty();
  if (Told && Engine.Deleted.Knows(Note)) {
    // That deletion was taken on here before, and the file made again since.
    ReportSkipped(LocalName, "not deleted: made again here after " + Note.By + " deleted it");
    return true;
  }
  if (Told && Listed && ChangedSince(*Listed, Note)) {
    // Changed here since: this version goes to the peers as a change.
    ReportSkipped(LocalName, "not deleted: changed here since " + Note.By + " deleted it");
    return true;
  }
  return DeleteHere(Engine, LocalName, Listed ? &*Listed : nullptr,
                    From ? From->Address : std::string(), Told ? &Note : nullptr);
}

bool ApplyDeletionNote(TSyncEngine& Engine, const TDeletionNote& Note,
                       const std::string& FromAddress) {
  if (Note.Undone) {
    Engine.Deleted.TakeUndo(Note);
    return true;
  }
  // Taken on before (and perhaps undone here since, which wins).
  if (Engine.Deleted.Knows(Note) || !MayDeleteName(Engine, Note.Name)) return true;
  std::optional<TFileEntry> Listed;
  {
    std::lock_guard<platform::TSpinLock> Hold(Engine.Lock);
    if (const TFileEntry* L = Engine.Entries.Find(Note.Name)) Listed = *L;
  }
  if (!Listed) {
    // Nothing here to delete: remembered, so that a peer that still holds
    // this version does not bring it back.
    if (platform::StatBelow(Engine.Folder, Note.Name).Kind == platform::TItemInfo::ikNone)
      Engine.Deleted.Remember(Note.Name, FromAddress, nullptr, &Note);
    return true;
  }
  // Changed here since that version: it goes to the peers as a change.
  if (ChangedSince(*Listed, Note)) {
    if (Engine.ConflictsTold.First("deleted " + Note.Name + " " +
                                   std::to_string(Note.DeletedAtMs))) {
      const std::string By = Note.By.empty() ? Engine.PeerName(FromAddress) : Note.By;
      WriteLine(TimedCaption(CaptionChangeStays, {Listed->Name, By, Engine.ComputerName}),
                clYellow, lkWarning);
    }
    return true;
  }
  const platform::TItemInfo Item = platform::StatBelow(Engine.Folder, Listed->Name);
  if (Item.Kind != platform::TItemInfo::ikFile || IsIgnoredName(Listed->Name)) return true;
  return DeleteHere(Engine, Listed->Name, &*Listed, FromAddress, &Note);
}

TNoticeSender::TNoticeSender(TSend Given)
    : Send(Given ? std::move(Given)
                 : [](const std::string& Address, uint16_t Port, const std::string& Name,
                      TTransferCancel& Cancel) {
                     return Name.empty() ? SendSyncRequest(Address, Port, &Cancel)
                                         : SendDeleteNotice(Address, Port, Name, &Cancel);
                   }) {}

TNoticeSender::~TNoticeSender() { Stop(0); }

void TNoticeSender::SetOnFailed(TFailed Given) {
  std::lock_guard<std::mutex> Hold(Lock);
  OnFailed = std::move(Given);
}

void TNoticeSender::SyncRequest(const TPeerInfo& Peer) { Add(Peer, std::string()); }

void TNoticeSender::DeleteNotice(const TPeerInfo& Peer, const std::string& Name) {
  if (!Name.empty()) Add(Peer, Name);
}

void TNoticeSender::Add(const TPeerInfo& Peer, std::string Name) {
  std::unique_lock<std::mutex> Hold(Lock);
  if (Stopped) return;
  TPeerQueue& Queue = Queues[Peer.Address + ":" + std::to_string(Peer.Port)];
  Queue.Address = Peer.Address;
  Queue.Port = Peer.Port;
  // One sync request waiting serves for any number: the peer asks for the list once.
  if (Name.empty() && !Queue.Waiting.empty() && Queue.Waiting.back().empty()) return;
  Queue.Waiting.push_back(std::move(Name));
  if (Queue.Busy) return;
  // The thread of an earlier round has left its loop: it cleared Busy
  // under the lock, so joining it here is quick.
  Queue.Thread.reset();
  try {
    Queue.Thread = std::make_unique<platform::TWorkerThread>([this, &Queue] { Drain(Queue); });
    Queue.Busy = true;
  } catch (const std::exception&) {
    // No thread now: the next notice to this peer tries again.
  }
}

void TNoticeSender::Drain(TPeerQueue& Queue) {
  std::unique_lock<std::mutex> Hold(Lock);
  while (!Queue.Waiting.empty() && !Cancel.Cancelled()) {
    const std::string Name = std::move(Queue.Waiting.front());
    Queue.Waiting.pop_front();
    const TFailed Failed = OnFailed;
    Hold.unlock();
    if (!Send(Queue.Address, Queue.Port, Name, Cancel) && !Cancel.Cancelled() && Failed) {
      Failed(Queue.Address);
    }
    Hold.lock();
  }
  Queue.Waiting.clear();
  Queue.Busy = false;
  Idle.notify_all();
}

void TNoticeSender::Forget(const std::string& Address) {
  std::lock_guard<std::mutex> Hold(Lock);
  // Its thread, if any, ends after the notice it is sending; the queue stays.
  for (auto& [Key, Queue] : Queues) {
    if (Queue.Address == Address) Queue.Waiting.clear();
  }
}

bool TNoticeSender::AllIdle() const {
  for (const auto& [Key, Queue] : Queues) {
    if (Queue.Busy) return false;
  }
  return true;
}

void TNoticeSender::Stop(int64_t DeadlineTick) {
  {
    std::unique_lock<std::mutex> Hold(Lock);
    Stopped = true;
    const int64_t Left = DeadlineTick - platform::TickMs();
    if (Left > 0) {
      Idle.wait_for(Hold, std::chrono::milliseconds(Left), [this] { return AllIdle(); });
    }
  }
  Cancel.Cancel();
  // Once Stopped is set no queue or thread is added, so the map holds
  // still; each thread ends within a moment of the cancellation.
  for (auto& [Key, Queue] : Queues) Queue.Thread.reset();
}

bool TNoticeSender::WaitIdle(int64_t TimeoutMs) {
  std::unique_lock<std::mutex> Hold(Lock);
  return Idle.wait_for(Hold, std::chrono::milliseconds(TimeoutMs), [this] { return AllIdle(); });
}

void NotifyPeersChanged(TSyncEngine& Engine, const TPeerInfoDynArray& Peers) {
  for (const TPeerInfo& Peer : Peers) Engine.Notices.SyncRequest(Peer);
}

void NotifyPeersDeleted(TSyncEngine& Engine, const std::string& Name,
                        const TPeerInfoDynArray& Peers) {
  for (const TPeerInfo& Peer : Peers) Engine.Notices.DeleteNotice(Peer, Name);
}

}  // namespace pondix
