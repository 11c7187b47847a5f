// The shared list of the folder's files with a lookup by name that costs
// the same for 100 entries as for 100,000. Every change to the list gets a
// generation number, so that a scan that took a while can tell what changed
// after it began. Not thread safe: the owner guards it (the application's
// FilesLock).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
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

  // The list's generation: the number of the last change made to it.
  uint64_t Generation() const { return Counter; }

  // Puts Entries in place of the whole list.
  void Assign(TFileEntries Entries);
  // Puts back a list as it was remembered: each entry with the generation
  // of its last change (Changes, one per entry), the removals remembered
  // (generation and name, in any order), the last generation, and the
  // generation up to which removals were not remembered. The next change
  // comes after Generation + RestartGap: the changes of a run that were
  // never saved keep numbers of their own, and a peer that saw one of
  // them is told everything changed since.
  void Restore(TFileEntries Entries, std::vector<uint64_t> Changes,
               std::vector<TFileLineage> KnownLineages,
               std::vector<std::pair<uint64_t, std::string>> RemovalsKept, uint64_t Generation,
               uint64_t ForgottenBefore);
  static constexpr uint64_t RestartGap = uint64_t(1) << 32;
  // A generation of its own, for a change that is not in the list (a
  // deletion noted or undone).
  uint64_t NewGeneration() { return ++Counter; }
  // The first entry whose name is SameFileName-equal to Name (as FindEntry),
  // or nullptr; valid until the list changes.
  const TFileEntry* Find(std::string_view Name) const;
  // The entry of exactly this name, letter case included, or nullptr.
  const TFileEntry* FindExact(std::string_view Name) const;
  // Appends Entry.
  void Append(TFileEntry Entry);
  // Sets the size, time, hash and execute bit of the entry Find(Name) gives, or appends
  // Entry when there is none. The entry keeps its own spelling of the name.
  // With Lineage (a download), the entry takes that lineage; without, a new
  // version is a change made here, made from the entry's base.
  void Update(const TFileEntry& Entry, const TFileLineage* Lineage = nullptr);
  // Each entry's lineage; none known for a new entry.
  TFileLineage LineageOf(std::string_view Name) const;
  // Sets the base of the entry Find(Name) gives; a new base is a change
  // (a new generation). False when there is no entry or nothing changed.
  bool SetBase(std::string_view Name, const TFileVersion& Base);
  // The lineage of each entry, in the order of Entries.
  const std::vector<TFileLineage>& EntryLineages() const { return Lineages; }
  // The entry of exactly Entry's name takes Entry's size and time (its hash
  // is dropped) and its execute bit, or Entry is appended. A change of the
  // bit alone is a change (a new generation) but no new version. False
  // when nothing changed.
  bool Put(const TFileEntry& Entry);
  // Removes the last matching entry (as RemoveEntry); false when none. The
  // list's last entry moves into its place. Removed, when given, receives
  // the entry's own spelling of the name.
  // Entry, when given, receives the whole entry.
  bool Remove(std::string_view Name, std::string* Removed = nullptr, TFileEntry* Entry = nullptr);
  // Removes every entry whose name lies below the directory Dir (starts
  // with Dir + "/", SameFileName-equal); returns their names in list order.
  // Entries, when given, receives each removed entry as it was.
  std::vector<std::string> RemoveBelow(std::string_view Dir, TFileEntries* Entries = nullptr);

  // What a scan of the folder found different from the list.
  struct TScanDifference {
    std::vector<std::string>
        Changed;  // new, of another size or time or execute bit; now in the list
    std::vector<std::string> Missing;  // listed, not found: left in the list
  };
  // Brings in a scan that began when the list was at generation Since.
  // Entries changed or removed after Since were seen more recently than the
  // scan could see them, so the scan has no say about them. Entries below a
  // directory in Unknown (which the scan could not read) are not missing.
  // Names compare exactly: these are all names on this disk.
  TScanDifference MergeScan(const TFileEntries& Scanned, uint64_t Since,
                            const std::vector<std::string>& Unknown);

  // The entries changed after generation Since and the names removed after
  // it (and not listed again). False when the memory of removals does not
  // reach back that far, or Since is not a generation of this list: only
  // the whole list tells the truth then.
  // Generations, when given, receives the generation of each change: one
  // per entry of Changed, then one per name of Removed; Lineages the
  // lineage of each entry of Changed.
  bool ChangesSince(uint64_t Since, TFileEntries& Changed, std::vector<std::string>& Removed,
                    std::vector<uint64_t>* Generations = nullptr,
                    std::vector<TFileLineage>* Lineages = nullptr) const;
  // The generation of each entry's last change, in the order of Entries.
  const std::vector<uint64_t>& EntryGenerations() const { return Changed; }
  // The removals remembered, oldest first: generation and name.
  std::vector<std::pair<uint64_t, std::string>> RemovalsKept() const {
    return {Removals.begin(), Removals.end()};
  }
  // The generation up to which removals are not remembered.
  uint64_t ForgottenBefore() const { return ForgottenUpTo; }

  // Removals remembered (MergeScan, ChangesSince); the oldest are forgotten past this.
  static constexpr size_t MaxRemovals = 65536;

 private:
  void Reindex();
  // The lowest and highest positions of entries SameFileName-equal to Name, or npos.
  size_t FirstMatch(std::string_view Name) const;
  size_t LastMatch(std::string_view Name) const;
  // The position of the entry of exactly Name, or npos.
  size_t PositionExact(std::string_view Name) const;
  size_t PositionExact(std::string_view Name, uint64_t Hash) const;  // Hash: the name's KeyHash
  void RemoveAt(size_t Position);
  // A new generation at which Name was removed.
  void NoteRemoval(const std::string& Name);
  // The generation at which a name that equals Name exactly was last removed, or 0.
  uint64_t RemovedAt(const std::string& Name) const;

  // A new version made here: its parent is the entry's base.
  void MadeHere(size_t Position);

  TFileEntries List;
  std::vector<uint64_t> Changed;  // per entry of List: the generation of its last change
  std::vector<TFileLineage> Lineages;  // per entry of List
  uint64_t Counter = 0;
  // Removals up to this generation are forgotten (or never were noted).
  uint64_t ForgottenUpTo = 0;
  // The index: an open-addressed table of positions in List (plus one; 0 is
  // a free slot), placed by the hash of the name's key (NameKey).
  // Four bytes a slot, at least two slots an entry: a list of 100,000
  // costs under a megabyte of index.
  std::vector<uint32_t> Slots;
  size_t SlotOf(size_t Position) const;
  void Insert(size_t Position);
  void EraseSlot(size_t Slot);
  // Calls Visit with the position of every entry SameFileName-equal to Name.
  template <typename TVisit>
  void ForEachMatch(std::string_view Name, TVisit Visit) const;
  template <typename TVisit>
  void ForEachMatch(std::string_view Name, uint64_t Hash, TVisit Visit) const;
  // Exact name -> generation of its removal; Removals keeps their order.
  std::unordered_map<std::string, uint64_t> RemovedNames;
  std::deque<std::pair<uint64_t, std::string>> Removals;
};

}  // namespace pondix
