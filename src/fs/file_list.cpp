#include "fs/file_list.h"

#include <algorithm>
#include <unordered_set>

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
  Changed.assign(List.size(), ++Counter);
  ForgottenUpTo = Counter;
  Reindex();
}

void TFileList::Swap(TFileList& Other) {
  List.swap(Other.List);
  Changed.swap(Other.Changed);
  Index.swap(Other.Index);
  std::swap(Counter, Other.Counter);
  std::swap(ForgottenUpTo, Other.ForgottenUpTo);
  RemovedNames.swap(Other.RemovedNames);
  Removals.swap(Other.Removals);
}

TFileEntries TFileList::TakeEntries() {
  Index.clear();
  Changed.clear();
  ForgottenUpTo = ++Counter;
  return std::move(List);
}

void TFileList::Reindex() {
  Index.clear();
  Index.reserve(List.size());
  for (size_t i = 0; i < List.size(); ++i) Index[FoldName(List[i].Name)].push_back(i);
}

const TFileEntry* TFileList::Find(std::string_view Name) const {
  auto Found = Index.find(FoldName(Name));
  if (Found == Index.end() || Found->second.empty()) return nullptr;
  return &List[Found->second.front()];
}

size_t TFileList::PositionExact(std::string_view Name) const {
  auto Found = Index.find(FoldName(Name));
  if (Found == Index.end()) return std::string::npos;
  for (size_t Position : Found->second) {
    if (List[Position].Name == Name) return Position;
  }
  return std::string::npos;
}

const TFileEntry* TFileList::FindExact(std::string_view Name) const {
  const size_t Position = PositionExact(Name);
  return Position == std::string::npos ? nullptr : &List[Position];
}

void TFileList::Append(TFileEntry Entry) {
  Index[FoldName(Entry.Name)].push_back(List.size());
  List.push_back(std::move(Entry));
  Changed.push_back(++Counter);
}

void TFileList::Update(const TFileEntry& Entry) {
  auto Found = Index.find(FoldName(Entry.Name));
  if (Found == Index.end() || Found->second.empty()) {
    Append(Entry);
    return;
  }
  const size_t Position = Found->second.front();
  TFileEntry& Listed = List[Position];
  Listed.Size = Entry.Size;
  Listed.Modified = Entry.Modified;
  Listed.Hash = Entry.Hash;
  Changed[Position] = ++Counter;
}

bool TFileList::Put(const TFileEntry& Entry) {
  const size_t Position = PositionExact(Entry.Name);
  if (Position == std::string::npos) {
    Append(Entry);
    return true;
  }
  TFileEntry& Listed = List[Position];
  if (Listed.Size == Entry.Size && Listed.Modified == Entry.Modified) return false;
  Listed.Size = Entry.Size;
  Listed.Modified = Entry.Modified;
  Listed.Hash.clear();
  Changed[Position] = ++Counter;
  return true;
}

void TFileList::NoteRemoval(const std::string& Name) {
  const uint64_t Generation = ++Counter;
  Removals.emplace_back(Generation, Name);
  RemovedNames[Name] = Generation;
  while (Removals.size() > MaxRemovals) {
    auto Oldest = RemovedNames.find(Removals.front().second);
    if (Oldest != RemovedNames.end() && Oldest->second == Removals.front().first)
      RemovedNames.erase(Oldest);
    ForgottenUpTo = Removals.front().first;
    Removals.pop_front();
  }
}

void TFileList::RemoveAt(size_t Position) {
  NoteRemoval(List[Position].Name);
  auto Found = Index.find(FoldName(List[Position].Name));
  std::vector<size_t>& Positions = Found->second;
  Positions.erase(std::find(Positions.begin(), Positions.end(), Position));
  if (Positions.empty()) Index.erase(Found);
  // The last entry takes the freed place: a removal costs the same in a
  // list of 100,000 as in one of 10.
  const size_t Last = List.size() - 1;
  if (Position != Last) {
    std::vector<size_t>& Moved = Index[FoldName(List[Last].Name)];
    Moved.erase(std::find(Moved.begin(), Moved.end(), Last));
    Moved.insert(std::lower_bound(Moved.begin(), Moved.end(), Position), Position);
    List[Position] = std::move(List[Last]);
    Changed[Position] = Changed[Last];
  }
  List.pop_back();
  Changed.pop_back();
}

bool TFileList::Remove(std::string_view Name) {
  auto Found = Index.find(FoldName(Name));
  if (Found == Index.end() || Found->second.empty()) return false;
  RemoveAt(Found->second.back());
  return true;
}

uint64_t TFileList::RemovedAt(const std::string& Name) const {
  auto Found = RemovedNames.find(Name);
  return Found == RemovedNames.end() ? 0 : Found->second;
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
  std::vector<uint64_t> KeptChanged;
  Kept.reserve(List.size());
  KeptChanged.reserve(List.size());
  for (size_t i = 0; i < List.size(); ++i) {
    if (IsBelow(List[i])) {
      NoteRemoval(List[i].Name);
      Removed.push_back(std::move(List[i].Name));
    } else {
      Kept.push_back(std::move(List[i]));
      KeptChanged.push_back(Changed[i]);
    }
  }
  List = std::move(Kept);
  Changed = std::move(KeptChanged);
  Reindex();
  return Removed;
}

bool TFileList::ChangesSince(uint64_t Since, TFileEntries& Entries,
                             std::vector<std::string>& Removed) const {
  Entries.clear();
  Removed.clear();
  if (Since < ForgottenUpTo || Since > Counter) return false;
  for (size_t i = 0; i < List.size(); ++i) {
    if (Changed[i] > Since) Entries.push_back(List[i]);
  }
  auto First = std::upper_bound(Removals.begin(), Removals.end(), Since,
                                [](uint64_t Value, const auto& Item) { return Value < Item.first; });
  for (auto It = First; It != Removals.end(); ++It) {
    // The last removal of a name only, and not when it is listed again.
    auto Latest = RemovedNames.find(It->second);
    if (Latest == RemovedNames.end() || Latest->second != It->first) continue;
    if (PositionExact(It->second) == std::string::npos) Removed.push_back(It->second);
  }
  return true;
}

TFileList::TScanDifference TFileList::MergeScan(const TFileEntries& Scanned, uint64_t Since,
                                                const std::vector<std::string>& Unknown) {
  TScanDifference Difference;
  std::unordered_set<std::string_view> Seen;
  Seen.reserve(Scanned.size());
  for (const TFileEntry& Entry : Scanned) {
    Seen.insert(Entry.Name);
    const size_t Position = PositionExact(Entry.Name);
    if (Position == std::string::npos) {
      // Removed since the scan began: the scan saw it before it went.
      if (RemovedAt(Entry.Name) > Since) continue;
      Append(Entry);
      Difference.Changed.push_back(Entry.Name);
      continue;
    }
    if (Changed[Position] > Since) continue;
    if (List[Position].Size == Entry.Size && List[Position].Modified == Entry.Modified) continue;
    Put(Entry);
    Difference.Changed.push_back(Entry.Name);
  }
  auto InUnknown = [&Unknown](const std::string& Name) {
    for (const std::string& Dir : Unknown) {
      if (Dir.empty()) return true;
      if (Name.size() > Dir.size() && Name[Dir.size()] == '/' && Name.compare(0, Dir.size(), Dir) == 0)
        return true;
    }
    return false;
  };
  for (size_t i = 0; i < List.size(); ++i) {
    if (Changed[i] > Since || Seen.count(List[i].Name) != 0 || InUnknown(List[i].Name)) continue;
    Difference.Missing.push_back(List[i].Name);
  }
  return Difference;
}

}  // namespace pondix
