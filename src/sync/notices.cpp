#include "sync/notices.h"

#include <memory>
#include <mutex>

#include "core/captions.h"
#include "fs/watcher.h"
#include "net/safe_name.h"
#include "net/transfer_client.h"
#include "platform/error.h"
#include "platform/files.h"
#include "sync/decide.h"
#include "sync/engine.h"
#include "sync/run_parts.h"

namespace pondix {

void ApplyRemoteDelete(TSyncEngine& Engine, const std::string& Name) {
  if (Name.find("..") != std::string::npos || !IsSafeWireName(Name) || IsOwnFileName(Name)) return;
  if (Engine.FolderLost || !Engine.FolderIsThere()) return;
  std::string LocalName = Name;
  {
    std::lock_guard<platform::TSpinLock> Hold(Engine.Lock);
    if (const TFileEntry* L = Engine.Entries.Find(Name)) LocalName = L->Name;
  }
  const platform::TItemInfo Item = platform::StatBelow(Engine.Folder, LocalName);
  const std::shared_ptr<TFileWatcher> Watcher = Engine.GetWatcher();
  if (Item.Kind == platform::TItemInfo::ikDirectory) {
    // A folder removed on the peer: its files come as notices of their
    // own; the folder goes once nothing is left in it.
    if (Watcher) Watcher->AddIgnore(LocalName);
    // Remembered, so that a late notice of its removal is not taken for the user's.
    if (platform::RemoveEmptyDirectoryBelow(Engine.Folder, LocalName)) {
      Engine.Deleted.Remember(LocalName, NowUtc());
    }
    if (Watcher) Watcher->RemoveIgnore(LocalName, IgnoreAfterDeleteMs);
    return;
  }
  if (Item.Kind != platform::TItemInfo::ikFile) return;
  if (Watcher) Watcher->AddIgnore(LocalName);
  bool Deleted = false;
  std::string Failure;
  try {
    Deleted = Engine.Trash.RemoveFile(LocalName);
    if (!Deleted) Failure = "not deleted";
  } catch (const platform::TError& E) {
    Failure = E.what();
  }
  if (Deleted) {
    WriteLine(FormatCaption(CaptionLocalDelete, {LocalName}), clLightRed);
    Engine.Deleted.Remember(LocalName, NowUtc());
    std::lock_guard<platform::TSpinLock> Hold(Engine.Lock);
    Engine.Entries.Remove(LocalName);
  } else {
    // Still here, so still listed: saying it was deleted would be wrong.
    ReportSkipped(LocalName, "cannot delete: " + Failure);
  }
  if (Watcher) Watcher->RemoveIgnore(LocalName, IgnoreAfterDeleteMs);
}

void NotifyPeersChanged(const TPeerInfoDynArray& Peers) {
  for (const TPeerInfo& Peer : Peers) SendSyncRequest(Peer.Address, Peer.Port);
}

void NotifyPeersDeleted(const std::string& Name, const TPeerInfoDynArray& Peers) {
  for (const TPeerInfo& Peer : Peers) SendDeleteNotice(Peer.Address, Peer.Port, Name);
}

}  // namespace pondix
