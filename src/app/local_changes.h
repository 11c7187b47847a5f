// What the folder watcher reports, turned into changes of the shared file
// list, and removals that are sure before any peer hears of them.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fs/file_list.h"
#include "platform/spin_lock.h"
#include "sync/engine.h"

namespace pondix {

// Used on the folder watcher's thread; QueueRemoval and TakeRemovals also
// from the thread that stops the program once the watcher has ended.
class TLocalChanges {
 public:
  TLocalChanges(std::string Folder, TFileList& Files, platform::TSpinLock& FilesLock,
                TSyncEngine& Engine)
      : Folder(std::move(Folder)), Files(Files), FilesLock(FilesLock), Engine(Engine) {}

  // Brings the list up to date for Name as the disk shows it now: a file,
  // or every file a folder holds. A listed name that is gone is queued as a
  // removal. True when the list changed. Takes FilesLock.
  bool Take(const std::string& Name);

  // A removal seen here; nothing is removed from the list yet.
  void QueueRemoval(const std::string& Name);
  bool RemovalsQueued();
  // The queued names that are really gone, in order: none while the folder
  // itself is not there (its own removal takes its files first), and none
  // that is back (a save that replaces a file by a rename). Empties the queue.
  std::vector<std::string> TakeRemovals();

  // What the removal of a name takes out of the list.
  struct TUnlisted {
    // The files that were listed: the name's own entry, or every file
    // listed below the folder of that name; each as the list spelt it.
    std::vector<std::string> Files;
    // Each of those files as the list held it: the version deleted.
    TFileEntries Versions;
    // What the peers are told, in order: those files, and for a folder its
    // own name last, so that they remove it once empty.
    std::vector<std::string> Notices;
  };
  // Takes the removed Name out of the list (as TakeRemovals gave it). A
  // name that was listed neither as a file nor with files below it (an
  // empty folder, a link, a pipe, a file a peer's notice took) gives
  // nothing: a peer's file of that name was never ours to delete. Takes
  // FilesLock.
  TUnlisted Unlist(const std::string& Name);

  // A full scan brought in: what changed or appeared is listed and its names
  // returned; listed files not found are queued as removals. Entries that
  // changed after the scan began are left as they are. Nothing when the
  // folder could not be read. Takes FilesLock.
  std::optional<std::vector<std::string>> FullScan();

 private:
  const std::string Folder;
  TFileList& Files;
  platform::TSpinLock& FilesLock;
  TSyncEngine& Engine;
  std::mutex RemovalLock;
  std::set<std::string> Removals;  // guarded by RemovalLock
};

}  // namespace pondix
