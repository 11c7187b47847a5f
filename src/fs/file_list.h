// The shared list of the folder's files with a lookup by name that costs
// the same for 100 entries as for 100,000. Not thread safe: the owner guards
// it (the application's FilesLock).
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/types.h"

namespace pondix {

class TFileList {
 public:
  TFileList() = default;
  explicit TFileList(TFileEntries Entries) { Assign(std::move(Entries)); }

  // The entries in order. The reference stays valid for the list's life.
  const TFileEntries& Entries() const { return List; }
  size_t Size() const { return List.size(); }

  // Puts Entries in place of the whole list.
  void Assign(TFileEntries Entries);
  // Exchanges the contents of two lists (index included); cheap.
  void Swap(TFileList& Other) {
    List.swap(Other.List);
    Index.swap(Other.Index);
  }
  // Empties the list and hands its entries over.
  TFileEntries TakeEntries() {
    Index.clear();
    return std::move(List);
  }
  // The first entry whose name is SameFileName-equal to Name (as FindEntry),
  // or nullptr; valid until the list changes.
  TFileEntry* Find(std::string_view Name);
  // Appends Entry.
  void Append(TFileEntry Entry);
  // Removes the last matching entry (as RemoveEntry); false when none. The
  // list's last entry moves into its place.
  bool Remove(std::string_view Name);
  // Removes every entry whose name lies below the directory Dir (starts
  // with Dir + "/", letter case aside); returns their names in list order.
  std::vector<std::string> RemoveBelow(std::string_view Dir);

 private:
  void Reindex();

  TFileEntries List;
  // Folded name -> positions in List of every entry of that name, ascending.
  std::unordered_map<std::string, std::vector<size_t>> Index;
};

// Name with ASCII letters in lower case: the key under which SameFileName
// treats names as equal.
std::string FoldName(std::string_view Name);

}  // namespace pondix
