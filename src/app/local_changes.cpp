#include "app/local_changes.h"

#include "fs/ignore_rules.h"
#include "fs/scanner.h"
#include "platform/directory.h"
#include "platform/files.h"

namespace pondix {

bool TLocalChanges::Take(const std::string& Name) {
  const platform::TItemInfo Item = platform::StatBelow(Folder, Name);
  if (IsIgnoredName(Name, Item.Kind == platform::TItemInfo::ikDirectory)) return false;
  TFileEntries Found;
  if (Item.Kind == platform::TItemInfo::ikFile) {
    if (IsExcludedName(Name.substr(Name.rfind('/') + 1))) return false;
    Found.push_back(
        {Name, Item.Size, ModifiedDays(Item.ModifiedUnix, Item.ModifiedNs), "", Item.Executable});
  } else if (Item.Kind == platform::TItemInfo::ikDirectory) {
    // A folder made or moved in: what it holds. What a folder loses comes
    // as removals of its own.
    ScanBelow(Folder, Name, Found);
  } else {
    bool Listed = false;
    {
      std::lock_guard<platform::TSpinLock> Hold(FilesLock);
      Listed = Files.FindExact(Name) != nullptr;
    }
    if (Listed) QueueRemoval(Name);
    return false;
  }
  bool Changed = false;
  std::lock_guard<platform::TSpinLock> Hold(FilesLock);
  for (const TFileEntry& Entry : Found) Changed = Files.Put(Entry) || Changed;
  return Changed;
}

void TLocalChanges::QueueRemoval(const std::string& Name) {
  std::lock_guard<std::mutex> Hold(RemovalLock);
  Removals.insert(Name);
}

bool TLocalChanges::RemovalsQueued() {
  std::lock_guard<std::mutex> Hold(RemovalLock);
  return !Removals.empty();
}

std::vector<std::string> TLocalChanges::TakeRemovals() {
  std::set<std::string> Names;
  {
    std::lock_guard<std::mutex> Hold(RemovalLock);
    Names.swap(Removals);
  }
  std::vector<std::string> Gone;
  if (Names.empty() || Engine.FolderLost || !Engine.FolderIsThere()) return Gone;
  for (const std::string& Name : Names) {
    if (platform::StatBelow(Folder, Name).Kind == platform::TItemInfo::ikNone) Gone.push_back(Name);
  }
  return Gone;
}

TLocalChanges::TUnlisted TLocalChanges::Unlist(const std::string& Name) {
  TUnlisted Gone;
  std::string Spelt;
  bool WasFile = false;
  {
    std::lock_guard<platform::TSpinLock> Hold(FilesLock);
    TFileEntry Version;
    WasFile = Files.Remove(Name, &Spelt, &Version);
    if (WasFile) Gone.Versions.push_back(std::move(Version));
    // Only a name that was no file can be a folder with files below it.
    if (!WasFile) Gone.Files = Files.RemoveBelow(Name, &Gone.Versions);
  }
  if (WasFile) Gone.Files.push_back(std::move(Spelt));
  Gone.Notices = Gone.Files;
  if (!WasFile && !Gone.Files.empty()) Gone.Notices.push_back(Name);
  return Gone;
}

std::optional<std::vector<std::string>> TLocalChanges::FullScan() {
  uint64_t Since = 0;
  {
    std::lock_guard<platform::TSpinLock> Hold(FilesLock);
    Since = Files.Generation();
  }
  TFileEntries Scanned;
  std::vector<std::string> Unknown;
  // A folder that cannot be read says nothing about its files.
  // Stop abandons it: a list cut short is no list.
  if (!ScanFolder(Folder, Scanned, &Unknown, Engine.Cancel.Flag()) || !Engine.FolderIsThere()) {
    return std::nullopt;
  }
  TFileList::TScanDifference Difference;
  {
    std::lock_guard<platform::TSpinLock> Hold(FilesLock);
    Difference = Files.MergeScan(Scanned, Since, Unknown);
  }
  for (const std::string& Name : Difference.Missing) QueueRemoval(Name);
  return std::move(Difference.Changed);
}

}  // namespace pondix
