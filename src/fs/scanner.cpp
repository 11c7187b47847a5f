#include "fs/scanner.h"

#include <vector>

#include "platform/directory.h"
#include "platform/files.h"
#include "platform/sha256.h"
#include "platform/system.h"

namespace pondix {

namespace {

// A file time in Unix seconds as a day count; 0 stays "no time known".
double FileTimeDays(int64_t UnixSeconds) {
  return UnixSeconds == 0 ? 0.0 : double(UnixSeconds) / 86400.0 + UnixEpochDays;
}

char FoldAscii(char C) { return (C >= 'A' && C <= 'Z') ? char(C + 32) : C; }

bool ScanDirectory(const std::string& Dir, const std::string& Prefix, TFileEntries& Entries,
                   std::vector<std::string>* Unreadable) {
  std::vector<platform::TDirItem> Items;
  if (!platform::ReadDirectory(Dir, Items)) {
    // Vanished or unreadable: nothing is known of what it holds.
    if (Unreadable) Unreadable->push_back(Prefix.empty() ? Prefix : Prefix.substr(0, Prefix.size() - 1));
    return false;
  }
  for (platform::TDirItem& Item : Items) {
    if (IsExcludedName(Item.Name, Item.Kind == platform::TDirItem::diDirectory)) continue;
    if (Prefix.empty() && IsTrashName(Item.Name)) continue;
    if (Item.Kind == platform::TDirItem::diDirectory) {
      ScanDirectory(Dir + platform::PathSeparator + Item.Name, Prefix + Item.Name + "/", Entries,
                    Unreadable);
    } else if (Item.Kind == platform::TDirItem::diFile) {
      TFileEntry Entry;
      Entry.Name = Prefix + Item.Name;
      Entry.Size = Item.Size;
      // The listing's own time is the file's last-write time: no second look.
      Entry.Modified = FileTimeDays(Item.ModifiedUnix);
      Entries.push_back(std::move(Entry));
    }
  }
  return true;
}

}  // namespace

bool ScanFolder(const std::string& Root, TFileEntries& Entries,
                std::vector<std::string>* Unreadable) {
  Entries.clear();
  std::string Base = Root;
  while (Base.size() > 1 && Base.back() == platform::PathSeparator) Base.pop_back();
  return ScanDirectory(Base, std::string(), Entries, Unreadable);
}

bool ScanBelow(const std::string& Root, const std::string& RelDir, TFileEntries& Entries,
               std::vector<std::string>* Unreadable) {
  if (RelDir.empty()) return false;
  return ScanDirectory(LocalPath(Root, RelDir), RelDir + "/", Entries, Unreadable);
}

double ItemModifiedDays(int64_t ModifiedUnix) { return FileTimeDays(ModifiedUnix); }

double GetFileModified(const std::string& Path) {
  return FileTimeDays(platform::FileModifiedUnix(Path));
}

std::string ComputeFileHash(const std::string& Path) {
  std::unique_ptr<platform::TFileReader> File = platform::TFileReader::Open(Path);
  if (!File) return std::string();
  platform::TSha256 Hash;
  std::vector<char> Buffer(65536);
  for (;;) {
    int64_t Count = File->Read(Buffer.data(), Buffer.size());
    if (Count <= 0) break;  // end of file, or a failed read ends it the same way
    Hash.Update(Buffer.data(), size_t(Count));
  }
  return platform::DigestHex(Hash.Final());
}

TFileEntry* FindEntry(TFileEntries& Entries, std::string_view Name) {
  for (TFileEntry& Entry : Entries) {
    if (SameFileName(Entry.Name, Name)) return &Entry;
  }
  return nullptr;
}

bool RemoveEntry(TFileEntries& Entries, std::string_view Name) {
  for (size_t i = Entries.size(); i-- > 0;) {
    if (SameFileName(Entries[i].Name, Name)) {
      Entries.erase(Entries.begin() + std::ptrdiff_t(i));
      return true;
    }
  }
  return false;
}

bool SameFileName(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i) {
    if (FoldAscii(A[i]) != FoldAscii(B[i])) return false;
  }
  return true;
}

bool EndsWithText(std::string_view Text, std::string_view Suffix) {
  return Text.size() >= Suffix.size() &&
         SameFileName(Text.substr(Text.size() - Suffix.size()), Suffix);
}

bool IsExcludedName(std::string_view Name, bool Directory) {
  return EndsWithText(Name, ".pondixtmp") ||
         (!Directory && SameFileName(Name, platform::ExecutableName()));
}

std::string LocalPath(const std::string& Folder, std::string_view Name) {
  std::string Path = Folder;
  if (Path.empty() || Path.back() != platform::PathSeparator) Path += platform::PathSeparator;
  for (char C : Name) Path += C == '/' ? platform::PathSeparator : C;
  return Path;
}

}  // namespace pondix
