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
