#include "fs/file_list.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <thread>

#include "fs/scanner.h"
#include "platform/thread.h"

namespace pondix {

namespace {

char FoldAscii(char C) { return (C >= 'A' && C <= 'Z') ? char(C + 32) : C; }

uint64_t Fnv1a(std::string_view Bytes, bool LowerAscii) {
  uint64_t Hash = 14695981039346656037ull;
  for (char C : Bytes) {
    Hash ^= uint8_t(LowerAscii ? FoldAscii(C) : C);
    Hash *= 1099511628211ull;
  }
  return Hash;
}

// FNV-1a over the name's key (NameKey), its ASCII letters in lower case
// where case folds: a plain ASCII name, the usual one, costs no copy.
uint64_t KeyHash(std::string_view Name) {
  if (!NamesFoldCase()) return Fnv1a(Name, false);
  for (char C : Name) {
    if (static_cast<unsigned char>(C) >= 0x80) return Fnv1a(NameKey(Name), true);
  }
  return Fnv1a(Name, true);
}

}  // namespace

template <typename TVisit>
void TFileList::ForEachMatch(std::string_view Name, TVisit Visit) const {
  ForEachMatch(Name, KeyHash(Name), Visit);
}

template <typename TVisit>
void TFileList::ForEachMatch(std::string_view Name, uint64_t Hash, TVisit Visit) const {
  if (Slots.empty()) return;
  const size_t Mask = Slots.size() - 1;
  for (size_t Slot = Hash & Mask; Slots[Slot] != 0; Slot = (Slot + 1) & Mask) {
    const size_t Position = Slots[Slot] - 1;
    if (SameFileName(List[Position].Name, Name)) Visit(Position);
  }
}

size_t TFileList::FirstMatch(std::string_view Name) const {
  size_t First = std::string::npos;
  ForEachMatch(Name, [&First](size_t Position) { First = std::min(First, Position); });
  return First;
}

size_t TFileList::LastMatch(std::string_view Name) const {
  size_t Last = std::string::npos;
  ForEachMatch(Name, [&Last](size_t Position) {
    if (Last == std::string::npos || Position > Last) Last = Position;
  });
  return Last;
}

size_t TFileList::SlotOf(size_t Position) const {
  const size_t Mask = Slots.size() - 1;
  size_t Slot = KeyHash(List[Position].Name) & Mask;
  while (Slots[Slot] != Position + 1) Slot = (Slot + 1) & Mask;
  return Slot;
}

void TFileList::Insert(size_t Position) {
  if ((List.size() + 1) * 2 > Slots.size()) {
    // Grown: every entry placed anew (the one being inserted among them).
    size_t Size = 16;
    while (Size < List.size() * 2 + 2) Size *= 2;
    Slots.assign(Size, 0);
    for (size_t i = 0; i < List.size(); ++i) {
      if (i != Position) Insert(i);
    }
  }
  const size_t Mask = Slots.size() - 1;
  size_t Slot = KeyHash(List[Position].Name) & Mask;
  while (Slots[Slot] != 0) Slot = (Slot + 1) & Mask;
  Slots[Slot] = uint32_t(Position + 1);
}

void TFileList::EraseSlot(size_t Slot) {
  // Later slots of the same run move back, so that no search stops short.
  const size_t Mask = Slots.size() - 1;
  Slots[Slot] = 0;
  for (size_t Next = (Slot + 1) & Mask; Slots[Next] != 0; Next = (Next + 1) & Mask) {
    const size_t Home = KeyHash(List[Slots[Next] - 1].Name) & Mask;
    // Next may move to Slot when its home is not in (Slot, Next], cyclically.
    const bool Between = Slot <= Next ? (Slot < Home && Home <= Next) : (Slot < Home || Home <= Next);
    if (Between) continue;
    Slots[Slot] = Slots[Next];
    Slots[Next] = 0;
    Slot = Next;
  }
}

void TFileList::Assign(TFileEntries Entries) {
  List = std::move(Entries);
  Changed.assign(List.size(), ++Counter);
  Lineages.assign(List.size(), TFileLineage{});
  ForgottenUpTo = Counter;
  Reindex();
}

void TFileList::Restore(TFileEntries Entries, std::vector<uint64_t> Changes,
                        std::vector<TFileLineage> KnownLineages,
                        std::vector<std::pair<uint64_t, std::string>> RemovalsKept,
                        uint64_t Generation, uint64_t ForgottenBefore) {
  List = std::move(Entries);
  Changed = std::move(Changes);
  Changed.resize(List.size(), Generation);
  Lineages = std::move(KnownLineages);
  Lineages.resize(List.size());
  std::sort(RemovalsKept.begin(), RemovalsKept.end());
  Removals.assign(RemovalsKept.begin(), RemovalsKept.end());
  RemovedNames.clear();
  for (const auto& [RemovedGeneration, Name] : Removals) RemovedNames[Name] = RemovedGeneration;
  ForgottenUpTo = ForgottenBefore;
  while (Removals.size() > MaxRemovals) {
    ForgottenUpTo = std::max(ForgottenUpTo, Removals.front().first);
    auto Oldest = RemovedNames.find(Removals.front().second);
    if (Oldest != RemovedNames.end() && Oldest->second == Removals.front().first)
      RemovedNames.erase(Oldest);
    Removals.pop_front();
  }
  Counter = Generation + RestartGap;
  Reindex();
}

void TFileList::Reindex() {
  size_t Size = 16;
  while (Size < List.size() * 2 + 2) Size *= 2;
  Slots.assign(Size, 0);
  Slots.shrink_to_fit();
  const size_t Mask = Size - 1;
  for (size_t i = 0; i < List.size(); ++i) {
    size_t Slot = KeyHash(List[i].Name) & Mask;
    while (Slots[Slot] != 0) Slot = (Slot + 1) & Mask;
    Slots[Slot] = uint32_t(i + 1);
  }
}

const TFileEntry* TFileList::Find(std::string_view Name) const {
  const size_t Position = FirstMatch(Name);
  return Position == std::string::npos ? nullptr : &List[Position];
}

size_t TFileList::PositionExact(std::string_view Name) const {
  return PositionExact(Name, KeyHash(Name));
}

size_t TFileList::PositionExact(std::string_view Name, uint64_t Hash) const {
  size_t Exact = std::string::npos;
  ForEachMatch(Name, Hash, [&](size_t Position) {
    if (List[Position].Name == Name && Position < Exact) Exact = Position;
  });
  return Exact;
}

const TFileEntry* TFileList::FindExact(std::string_view Name) const {
  const size_t Position = PositionExact(Name);
  return Position == std::string::npos ? nullptr : &List[Position];
}

void TFileList::Append(TFileEntry Entry) {
  List.push_back(std::move(Entry));
  Changed.push_back(++Counter);
  Lineages.push_back(TFileLineage{{}, {}, true});
  Insert(List.size() - 1);
}

void TFileList::Update(const TFileEntry& Entry, const TFileLineage* Lineage) {
  size_t Position = FirstMatch(Entry.Name);
  if (Position == std::string::npos) {
    Append(Entry);
    Position = List.size() - 1;
  } else {
    TFileEntry& Listed = List[Position];
    if (Listed.Size != Entry.Size || Listed.Modified != Entry.Modified) MadeHere(Position);
    Listed.Size = Entry.Size;
    Listed.Modified = Entry.Modified;
    Listed.Hash = Entry.Hash;
    Listed.Executable = Entry.Executable;
    Changed[Position] = ++Counter;
  }
  if (Lineage) Lineages[Position] = *Lineage;
}

void TFileList::MadeHere(size_t Position) {
  Lineages[Position].Parent = Lineages[Position].Base;
  Lineages[Position].MadeHere = true;
}

TFileLineage TFileList::LineageOf(std::string_view Name) const {
  const size_t Position = FirstMatch(Name);
  return Position == std::string::npos ? TFileLineage{} : Lineages[Position];
}

bool TFileList::SetBase(std::string_view Name, const TFileVersion& Base) {
  const size_t Position = FirstMatch(Name);
  if (Position == std::string::npos || Lineages[Position].Base == Base) return false;
  Lineages[Position].Base = Base;
  Changed[Position] = ++Counter;
  return true;
}

bool TFileList::Put(const TFileEntry& Entry) {
  const size_t Position = PositionExact(Entry.Name);
  if (Position == std::string::npos) {
    Append(Entry);
    return true;
  }
  TFileEntry& Listed = List[Position];
  const bool SameContent = Listed.Size == Entry.Size && Listed.Modified == Entry.Modified;
  if (SameContent && Listed.Executable == Entry.Executable) return false;
  // A change of the execute bit alone is news to the peers, but no new
  // version: the lineage and the hash stay.
  if (!SameContent) {
    MadeHere(Position);
    Listed.Size = Entry.Size;
    Listed.Modified = Entry.Modified;
    Listed.Hash.clear();
  }
  Listed.Executable = Entry.Executable;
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
  EraseSlot(SlotOf(Position));
  // The last entry takes the freed place: a removal costs the same in a
  // list of 100,000 as in one of 10.
  const size_t Last = List.size() - 1;
  if (Position != Last) {
    Slots[SlotOf(Last)] = uint32_t(Position + 1);
    List[Position] = std::move(List[Last]);
    Changed[Position] = Changed[Last];
    Lineages[Position] = Lineages[Last];
  }
  List.pop_back();
  Changed.pop_back();
  Lineages.pop_back();
}

bool TFileList::Remove(std::string_view Name, std::string* Removed, TFileEntry* Entry) {
  const size_t Position = LastMatch(Name);
  if (Position == std::string::npos) return false;
  if (Removed) *Removed = List[Position].Name;
  if (Entry) *Entry = List[Position];
  RemoveAt(Position);
  return true;
}

uint64_t TFileList::RemovedAt(const std::string& Name) const {
  auto Found = RemovedNames.find(Name);
  return Found == RemovedNames.end() ? 0 : Found->second;
}

std::vector<std::string> TFileList::RemoveBelow(std::string_view Dir, TFileEntries* Entries) {
  std::vector<std::string> Removed;
  if (Dir.empty()) return Removed;
  const std::string Prefix = std::string(Dir) + "/";
  auto IsBelow = [&Prefix](const TFileEntry& Entry) {
    return Entry.Name.size() > Prefix.size() &&
           SameFileName(std::string_view(Entry.Name).substr(0, Prefix.size()), Prefix);
  };
  // The usual case, a file's name: nothing below it, and the list untouched.
  if (std::none_of(List.begin(), List.end(), IsBelow)) return Removed;
  TFileEntries Kept;
  std::vector<uint64_t> KeptChanged;
  std::vector<TFileLineage> KeptLineages;
  Kept.reserve(List.size());
  KeptChanged.reserve(List.size());
  KeptLineages.reserve(List.size());
  for (size_t i = 0; i < List.size(); ++i) {
    if (IsBelow(List[i])) {
      NoteRemoval(List[i].Name);
      if (Entries) Entries->push_back(List[i]);
      Removed.push_back(std::move(List[i].Name));
    } else {
      Kept.push_back(std::move(List[i]));
      KeptChanged.push_back(Changed[i]);
      KeptLineages.push_back(Lineages[i]);
    }
  }
  List = std::move(Kept);
  Changed = std::move(KeptChanged);
  Lineages = std::move(KeptLineages);
  Reindex();
  return Removed;
}

bool TFileList::ChangesSince(uint64_t Since, TFileEntries& Entries,
                             std::vector<std::string>& Removed, std::vector<uint64_t>* Generations,
                             std::vector<TFileLineage>* EntryLineages) const {
  Entries.clear();
  Removed.clear();
  if (Generations) Generations->clear();
  if (EntryLineages) EntryLineages->clear();
  if (Since < ForgottenUpTo || Since > Counter) return false;
  for (size_t i = 0; i < List.size(); ++i) {
    if (Changed[i] <= Since) continue;
    Entries.push_back(List[i]);
    if (Generations) Generations->push_back(Changed[i]);
    if (EntryLineages) EntryLineages->push_back(Lineages[i]);
  }
  auto First = std::upper_bound(Removals.begin(), Removals.end(), Since,
                                [](uint64_t Value, const auto& Item) { return Value < Item.first; });
  for (auto It = First; It != Removals.end(); ++It) {
    // The last removal of a name only, and not when it is listed again.
    auto Latest = RemovedNames.find(It->second);
    if (Latest == RemovedNames.end() || Latest->second != It->first) continue;
    if (PositionExact(It->second) != std::string::npos) continue;
    Removed.push_back(It->second);
    if (Generations) Generations->push_back(It->first);
  }
  return true;
}

TFileList::TScanDifference TFileList::MergeScan(const TFileEntries& Scanned, uint64_t Since,
                                                const std::vector<std::string>& Unknown) {
  TScanDifference Difference;
  // What the scan found, by place in the list as it was (entries added
  // here come after those, and are changes anyway).
  const size_t Before = List.size();
  std::vector<char> Seen(Before, 0);
  // The lookups, most of the work, go side by side: each scanned name's
  // place in the list as it is now.
  constexpr uint32_t NotListed = UINT32_MAX;
  std::vector<uint32_t> Found(Scanned.size());
  const auto Look = [&](size_t From, size_t To) {
    // A few at a time, each step's memory asked for ahead of the next: the
    // slots and entries of a large list are far apart in memory.
    constexpr size_t Ahead = 16;
    uint64_t Hashes[Ahead];
    const size_t Mask = Slots.size() - 1;
    for (size_t Start = From; Start < To; Start += Ahead) {
      const size_t Count = std::min(Ahead, To - Start);
      for (size_t k = 0; k < Count; ++k) {
        Hashes[k] = KeyHash(Scanned[Start + k].Name);
        __builtin_prefetch(&Slots[Hashes[k] & Mask]);
      }
      for (size_t k = 0; k < Count; ++k) {
        if (const uint32_t Slot = Slots[Hashes[k] & Mask]; Slot != 0)
          __builtin_prefetch(List[Slot - 1].Name.data());
      }
      for (size_t k = 0; k < Count; ++k) {
        const size_t Position = PositionExact(Scanned[Start + k].Name, Hashes[k]);
        Found[Start + k] = Position == std::string::npos ? NotListed : uint32_t(Position);
      }
    }
  };
  constexpr size_t LookupsPerThread = 50000;
  constexpr size_t MaxThreads = 4;
  const size_t Wanted =
      std::min<size_t>(std::thread::hardware_concurrency(), Scanned.size() / LookupsPerThread);
  const size_t Threads = std::clamp<size_t>(Wanted, 1, MaxThreads);
  {
    std::vector<std::unique_ptr<platform::TWorkerThread>> Helpers;
    const size_t Share = (Scanned.size() + Threads - 1) / Threads;
    for (size_t t = 1; t < Threads; ++t) {
      Helpers.push_back(std::make_unique<platform::TWorkerThread>([&, t] {
        Look(std::min(t * Share, Scanned.size()), std::min((t + 1) * Share, Scanned.size()));
      }));
    }
    Look(0, std::min(Share, Scanned.size()));
  }
  for (size_t i = 0; i < Scanned.size(); ++i) {
    const TFileEntry& Entry = Scanned[i];
    const size_t Position = Found[i];
    if (Found[i] == NotListed) {
      // Removed since the scan began: the scan saw it before it went.
      if (RemovedAt(Entry.Name) > Since) continue;
      Append(Entry);
      Difference.Changed.push_back(Entry.Name);
      continue;
    }
    if (Position < Before) Seen[Position] = 1;
    if (Changed[Position] > Since) continue;
    if (!Put(Entry)) continue;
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
  for (size_t i = 0; i < Before; ++i) {
    if (Seen[i] != 0 || Changed[i] > Since || InUnknown(List[i].Name)) continue;
    Difference.Missing.push_back(List[i].Name);
  }
  return Difference;
}

}  // namespace pondix
