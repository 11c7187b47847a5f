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
  Deletion.Name = Name;
  Deletion.StampMs = StampMs;
  Deletion.SteadyMs = Steady;
  Deletion.From = From;
  if (Version) {
    Deletion.Size = Version->Size;
    Deletion.Modified = Version->Modified;
  }
  Deletion.DeletedAtMs = Origin ? Origin->DeletedAtMs : StampMs;
  Deletion.By = Origin ? Origin->By : OwnName;
  Deletion.Held = Held;
  std::lock_guard<std::mutex> Hold(Lock);
  // Taken under Lock, so that whoever reads the list's generation and then
  // the deletions after it finds every deletion of a generation up to it.
  Deletion.Generation = Generation();
  Names[NameKey(Name)] = std::move(Deletion);
}

void TDeletedNames::RememberAt(const std::string& Name, double WhenDays) {
  Put(Name, std::llround((WhenDays - UnixEpochDays) * 86400000.0), {}, nullptr, nullptr, false);
}

void TDeletedNames::Forget(const std::string& Name) {
  std::lock_guard<std::mutex> Hold(Lock);
  auto Found = Names.find(NameKey(Name));
  if (Found == Names.end() || Found->second.Undone) return;
  if (Found->second.Size < 0) {
    // Never told with a version: nothing for a peer to undo.
    Names.erase(Found);
    return;
  }
  Found->second.Undone = true;
  Found->second.Held = false;
  Found->second.Generation = Generation();
}

bool TDeletedNames::Find(const std::string& Name, double& WhenDays, std::string* From,
                         TDeletionNote* Note, bool* Held) {
  std::lock_guard<std::mutex> Hold(Lock);
  auto Found = Names.find(NameKey(Name));
  if (Found == Names.end() || Found->second.Undone) return false;
  const TDeletion& Deletion = Found->second;
  if (From) *From = Deletion.From;
  if (Held) *Held = Deletion.Held;
  if (Note) *Note = NoteOf(Deletion);
  const int64_t Earliest = Deletion.SteadyMs < 0
                               ? std::min(Deletion.StampMs, Clock.EarliestNowMs())
                               : Clock.EarliestMs(Deletion.StampMs, Deletion.SteadyMs);
  WhenDays = UnixMsToDays(Earliest);
  return true;
}

bool TDeletedNames::Knows(const TDeletionNote& Note) {
  std::lock_guard<std::mutex> Hold(Lock);
  auto Found = Names.find(NameKey(Note.Name));
  return Found != Names.end() && Found->second.DeletedAtMs == Note.DeletedAtMs &&
         Found->second.Size >= 0;
}

void TDeletedNames::TakeUndo(const TDeletionNote& Note) {
  std::lock_guard<std::mutex> Hold(Lock);
  auto Found = Names.find(NameKey(Note.Name));
  if (Found == Names.end() || Found->second.Undone ||
      Found->second.DeletedAtMs != Note.DeletedAtMs) {
    return;
  }
  Found->second.Undone = true;
  Found->second.Held = false;
  Found->second.Generation = Generation();
}

TDeletionNote TDeletedNames::NoteOf(const TDeletion& Deletion) {
  return TDeletionNote{Deletion.Name,        Deletion.Size, Deletion.Modified,
                       Deletion.DeletedAtMs, Deletion.By,   Deletion.Undone};
}

std::vector<TDeletionNote> TDeletedNames::NotesSince(uint64_t Since) {
  std::vector<TDeletionNote> Notes;
  std::lock_guard<std::mutex> Hold(Lock);
  for (const auto& [Key, Deletion] : Names) {
    if (Deletion.Generation > Since && Deletion.Size >= 0 && !Deletion.Held)
      Notes.push_back(NoteOf(Deletion));
  }
  return Notes;
}

std::vector<TDeletionRecord> TDeletedNames::RecordsSince(uint64_t Since) {
  std::vector<TDeletionRecord> Records;
  std::lock_guard<std::mutex> Hold(Lock);
  for (const auto& [Key, Deletion] : Names) {
    if (Deletion.Generation <= Since || Deletion.Size < 0) continue;
    TDeletionRecord Record;
    Record.Name = Deletion.Name;
    Record.Size = Deletion.Size;
    Record.Modified = Deletion.Modified;
    Record.DeletedAtMs = Deletion.DeletedAtMs;
    Record.By = Deletion.By;
    Record.NotedAtMs = Deletion.StampMs;
    Record.Held = Deletion.Held;
    Record.Undone = Deletion.Undone;
    Record.Generation = Deletion.Generation;
    Records.push_back(std::move(Record));
  }
  return Records;
}

void TDeletedNames::Load(const std::vector<TDeletionRecord>& Records) {
  std::lock_guard<std::mutex> Hold(Lock);
  for (const TDeletionRecord& Record : Records) {
    TDeletion Deletion;
    Deletion.Name = Record.Name;
    Deletion.StampMs = Record.NotedAtMs;
    Deletion.Size = Record.Size;
    Deletion.Modified = Record.Modified;
    Deletion.DeletedAtMs = Record.DeletedAtMs;
    Deletion.By = Record.By;
    Deletion.Held = Record.Held;
    Deletion.Undone = Record.Undone;
    Deletion.Generation = Record.Generation;
    Names[NameKey(Record.Name)] = std::move(Deletion);
  }
}

std::vector<std::string> TDeletedNames::Purge(int64_t NotedBeforeMs) {
  std::vector<std::string> Gone;
  std::lock_guard<std::mutex> Hold(Lock);
  for (auto It = Names.begin(); It != Names.end();) {
    if (It->second.StampMs < NotedBeforeMs && !It->second.Held) {
      Gone.push_back(It->second.Name);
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
    if (!Deletion.Held) continue;
    Deletion.Held = false;
    Deletion.Generation = Generation();
    Released.push_back(Deletion.Name);
  }
  return Released;
}

std::vector<std::string> TDeletedNames::DropHeld() {
  std::vector<std::string> Dropped;
  std::lock_guard<std::mutex> Hold(Lock);
  for (auto It = Names.begin(); It != Names.end();) {
    if (It->second.Held) {
      Dropped.push_back(It->second.Name);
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
                              [](const auto& Item) { return Item.second.Held; }));
}

size_t TDeletedNames::Count() {
  std::lock_guard<std::mutex> Hold(Lock);
  return Names.size();
}

}  // namespace pondix
