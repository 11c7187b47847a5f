#include "sync/deleted_names.h"

#include <algorithm>
#include <cmath>

#include "core/types.h"
#include "fs/scanner.h"

namespace pondix {

void TDeletedNames::Remember(const std::string& Name, const std::string& From,
                             const TFileEntry* Version, const TDeletionNote* Origin, bool Held) {
  Put(Name, Clock.StampMs(), From, Version, Origin, Held);
}

void TDeletedNames::Put(const std::string& Name, int64_t StampMs, const std::string& From,
                        const TFileEntry* Version, const TDeletionNote* Origin, bool Held) {
  const int64_t Steady = Clock.SteadyMs();
  TDeletion Deletion;
  TDeletionRecord& Kept = Deletion.Kept;
  Kept.Name = Name;
  Kept.NotedAtMs = StampMs;
  Kept.Size = Version ? Version->Size : -1;
  Kept.Modified = Version ? Version->Modified : 0;
  Kept.DeletedAtMs = Origin ? Origin->DeletedAtMs : StampMs;
  Kept.By = Origin ? Origin->By : OwnName;
  Kept.Held = Held;
  Deletion.SteadyMs = Steady;
  Deletion.From = From;
  std::lock_guard<std::mutex> Hold(Lock);
  // Taken under Lock, so that whoever reads the list's generation and then
  // the deletions after it finds every deletion of a generation up to it.
  Kept.Generation = Generation();
  Names[NameKey(Name)] = std::move(Deletion);
}

void TDeletedNames::RememberAt(const std::string& Name, double WhenDays) {
  Put(Name, std::llround((WhenDays - UnixEpochDays) * 86400000.0), {}, nullptr, nullptr, false);
}

void TDeletedNames::Forget(const std::string& Name) {
  std::lock_guard<std::mutex> Hold(Lock);
  auto Found = Names.find(NameKey(Name));
  if (Found == Names.end() || Found->second.Kept.Undone) return;
  if (Found->second.Kept.Size < 0) {
    // Never told with a version: nothing for a peer to undo.
    Names.erase(Found);
    return;
  }
  Undo(Found->second.Kept);
}

void TDeletedNames::Undo(TDeletionRecord& Kept) {
  Kept.Undone = true;
  Kept.Held = false;
  Kept.Generation = Generation();
}

bool TDeletedNames::Find(const std::string& Name, double& WhenDays, std::string* From,
                         TDeletionNote* Note, bool* Held) {
  std::lock_guard<std::mutex> Hold(Lock);
  auto Found = Names.find(NameKey(Name));
  if (Found == Names.end() || Found->second.Kept.Undone) return false;
  const TDeletion& Deletion = Found->second;
  const TDeletionRecord& Kept = Deletion.Kept;
  if (From) *From = Deletion.From;
  if (Held) *Held = Kept.Held;
  if (Note) *Note = NoteOf(Kept);
  const int64_t Earliest = Deletion.SteadyMs < 0
                               ? std::min(Kept.NotedAtMs, Clock.EarliestNowMs())
                               : Clock.EarliestMs(Kept.NotedAtMs, Deletion.SteadyMs);
  WhenDays = UnixMsToDays(Earliest);
  return true;
}

bool TDeletedNames::Knows(const TDeletionNote& Note) {
  std::lock_guard<std::mutex> Hold(Lock);
  auto Found = Names.find(NameKey(Note.Name));
  return Found != Names.end() && Found->second.Kept.DeletedAtMs == Note.DeletedAtMs &&
         Found->second.Kept.Size >= 0;
}

void TDeletedNames::TakeUndo(const TDeletionNote& Note) {
  std::lock_guard<std::mutex> Hold(Lock);
  auto Found = Names.find(NameKey(Note.Name));
  if (Found == Names.end() || Found->second.Kept.Undone ||
      Found->second.Kept.DeletedAtMs != Note.DeletedAtMs) {
    return;
  }
  Undo(Found->second.Kept);
}

TDeletionNote TDeletedNames::NoteOf(const TDeletionRecord& Kept) {
  return TDeletionNote{Kept.Name, Kept.Size, Kept.Modified, Kept.DeletedAtMs, Kept.By, Kept.Undone};
}

std::vector<TDeletionNote> TDeletedNames::NotesSince(uint64_t Since) {
  std::vector<TDeletionNote> Notes;
  std::lock_guard<std::mutex> Hold(Lock);
  for (const auto& [Key, Deletion] : Names) {
    const TDeletionRecord& Kept = Deletion.Kept;
    if (Kept.Generation > Since && Kept.Size >= 0 && !Kept.Held) Notes.push_back(NoteOf(Kept));
  }
  return Notes;
}

std::vector<TDeletionRecord> TDeletedNames::RecordsSince(uint64_t Since) {
  std::vector<TDeletionRecord> Records;
  std::lock_guard<std::mutex> Hold(Lock);
  for (const auto& [Key, Deletion] : Names) {
    if (Deletion.Kept.Generation > Since && Deletion.Kept.Size >= 0)
      Records.push_back(Deletion.Kept);
  }
  return Records;
}

void TDeletedNames::Load(const std::vector<TDeletionRecord>& Records) {
  std::lock_guard<std::mutex> Hold(Lock);
  for (const TDeletionRecord& Record : Records)
    Names[NameKey(Record.Name)] = TDeletion{Record, -1, {}};
}

std::vector<std::string> TDeletedNames::Purge(int64_t NotedBeforeMs) {
  std::vector<std::string> Gone;
  std::lock_guard<std::mutex> Hold(Lock);
  for (auto It = Names.begin(); It != Names.end();) {
    if (It->second.Kept.NotedAtMs < NotedBeforeMs && !It->second.Kept.Held) {
      Gone.push_back(It->second.Kept.Name);
      It = Names.erase(It);
    } else {
      ++It;
    }
  }
  return Gone;
}

std::vector<std::string> TDeletedNames::ReleaseHeld() {
  std::vector<std::string> Released;
  std::lock_guard<std::mutex> Hold(Lock);
  for (auto& [Key, Deletion] : Names) {
    if (!Deletion.Kept.Held) continue;
    Deletion.Kept.Held = false;
    Deletion.Kept.Generation = Generation();
    Released.push_back(Deletion.Kept.Name);
  }
  return Released;
}

std::vector<std::string> TDeletedNames::DropHeld() {
  std::vector<std::string> Dropped;
  std::lock_guard<std::mutex> Hold(Lock);
  for (auto It = Names.begin(); It != Names.end();) {
    if (It->second.Kept.Held) {
      Dropped.push_back(It->second.Kept.Name);
      It = Names.erase(It);
    } else {
      ++It;
    }
  }
  return Dropped;
}

size_t TDeletedNames::HeldCount() {
  std::lock_guard<std::mutex> Hold(Lock);
  return size_t(std::count_if(Names.begin(), Names.end(),
                              [](const auto& Item) { return Item.second.Kept.Held; }));
}

size_t TDeletedNames::Count() {
  std::lock_guard<std::mutex> Hold(Lock);
  return Names.size();
}

}  // namespace pondix
