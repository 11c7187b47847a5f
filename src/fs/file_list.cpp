#include "fs/file_list.h"

#include <algorithm>

#include "fs/scanner.h"

namespace pondix {

std::string FoldName(std::string_view Name) {
  std::string Folded(Name);
  for (char& C : Folded) {
    if (C >= 'A' && C <= 'Z') C = char(C + 32);
  }
  return Folded;
}

void TFileList::Assign(TFileEntries Entries) {
  List = std::move(Entries);
  Reindex();
}

void TFileList::Reindex() {
  Index.clear();
  Index.reserve(List.size());
  for (size_t i = 0; i < List.size(); ++i) Index[FoldName(List[i].Name)].push_back(i);
}

TFileEntry* TFileList::Find(std::string_view Name) {
  auto Found = Index.find(FoldName(Name));
  if (Found == Index.end() || Found->second.empty()) return nullptr;
  return &List[Found->second.front()];
}

void TFileList::Append(TFileEntry Entry) {
  Index[FoldName(Entry.Name)].push_back(List.size());
  List.push_back(std::move(Entry));
}

bool TFileList::Remove(std::string_view Name) {
  auto Found = Index.find(FoldName(Name));
  if (Found == Index.end() || Found->second.empty()) return false;
  const size_t Position = Found->second.back();
  Found->second.pop_back();
  if (Found->second.empty()) Index.erase(Found);
  // The last entry takes the freed place: a removal costs the same in a
  // list of 100,000 as in one of 10.
  const size_t Last = List.size() - 1;
  if (Position != Last) {
    std::vector<size_t>& Moved = Index[FoldName(List[Last].Name)];
    Moved.erase(std::find(Moved.begin(), Moved.end(), Last));
    Moved.insert(std::lower_bound(Moved.begin(), Moved.end(), Position), Position);
    List[Position] = std::move(List[Last]);
  }
  List.pop_back();
  return true;
}

std::vector<std::string> TFileList::RemoveBelow(std::string_view Dir) {
  std::vector<std::string> Removed;
  if (Dir.empty()) return Removed;
  const std::string Prefix = FoldName(Dir) + "/";
  auto IsBelow = [&Prefix](const TFileEntry& Entry) {
    return Entry.Name.size() > Prefix.size() &&
           SameFileName(std::string_view(Entry.Name).substr(0, Prefix.size()), Prefix);
  };
  // The usual case, a file's name: nothing below it, and the list untouched.
  if (std::none_of(List.begin(), List.end(), IsBelow)) return Removed;
  TFileEntries Kept;
  Kept.reserve(List.size());
  for (TFileEntry& Entry : List) {
    if (IsBelow(Entry)) {
      Removed.push_back(std::move(Entry.Name));
    } else {
      Kept.push_back(std::move(Entry));
    }
  }
  Assign(std::move(Kept));
  return Removed;
}

}  // namespace pondix
