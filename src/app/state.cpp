// What the application keeps from one start to the next: the list as it
// was, the deletions, and the guard against mass deletions.
#include <algorithm>
#include <mutex>
#include <utility>

#include "app/app.h"
#include "core/captions.h"
#include "fs/ignore_rules.h"
#include "platform/clock.h"
#include "platform/console.h"

namespace pondix {

namespace {

// Names for a line: the first few, and how many more.
std::string SomeNames(const std::vector<std::string>& Names) {
  constexpr size_t Shown = 10;
  std::string Text;
  for (size_t i = 0; i < Names.size() && i < Shown; ++i) {
    if (!Text.empty()) Text += ", ";
    Text += Names[i];
  }
  if (Names.size() > Shown) Text += " and " + std::to_string(Names.size() - Shown) + " more";
  return Text;
}

}  // namespace

bool IsMassDeletion(size_t Gone, size_t Listed) {
  return Gone >= MassDeletionMinFiles && Gone * 2 > Listed;
}

TOpenedState OpenState(const std::string& Folder) {
  TOpenedState Opened;
  Opened.State = TFolderState::Open(Folder, Opened.Snapshot, Opened.How, Opened.Problem);
  if (Opened.How != TFolderState::osLoaded) return Opened;
  // The list is rebuilt here, beside the scan, and not after it.
  TFolderSnapshot& Snapshot = Opened.Snapshot;
  std::vector<std::pair<uint64_t, std::string>> Removals;
  Removals.reserve(Snapshot.Removals.size());
  for (TStoredRemoval& Removal : Snapshot.Removals)
    Removals.emplace_back(Removal.Generation, std::move(Removal.Name));
  std::vector<TStoredRemoval>().swap(Snapshot.Removals);
  Opened.List.Restore(std::move(Snapshot.Files), std::move(Snapshot.FileGenerations),
                      std::move(Snapshot.FileLineages), std::move(Removals), Snapshot.Generation,
                      Snapshot.ForgottenUpTo);
  return Opened;
}

uint64_t TPondixApp::LoadState(TOpenedState Opened, TFileEntries Scanned,
                               const std::vector<std::string>& Unknown) {
  TFolderSnapshot& Snapshot = Opened.Snapshot;
  const TFolderState::TOpened How = Opened.How;
  const std::string& Problem = Opened.Problem;
  State = std::move(Opened.State);
  if (!State) {
    WriteLine(TimedCaption(CaptionError,
                           {"Nothing is remembered from this start to the next: " + Problem}),
              clLightRed, lkError);
  } else if (How == TFolderState::osSetAside || How == TFolderState::osOtherFolder) {
    WriteLine(TimedCaption(CaptionError, {Problem + ": this start is a first start"}), clLightRed,
              lkError);
  }
  if (!State || How != TFolderState::osLoaded) {
    // Nothing is inferred from what a first start does not know.
    Files.Assign(std::move(Scanned));
    return State ? Snapshot.Instance : 0;
  }

  Files = std::move(Opened.List);
  Engine.Deleted.Load(Snapshot.Deletions);
  Engine.Digests.Load(std::move(Snapshot.Digests));
  SavedGeneration = Snapshot.Generation;

  // What changed while Pondix was stopped: new and changed files are in the
  // list now; a listed file that is gone was deleted meanwhile.
  const TFileList::TScanDifference Difference =
      Files.MergeScan(Scanned, Files.Generation(), Unknown);
  const size_t Listed = Files.Size();
  TFileEntries Gone;
  for (const std::string& Name : Difference.Missing) {
    const TFileEntry* Entry = Files.FindExact(Name);
    if (Entry == nullptr) continue;
    // Kept out of sync by rules made meanwhile: no deletion of anybody's.
    if (!IsIgnoredName(Name)) Gone.push_back(*Entry);
    Files.Remove(Name);
  }
  const bool Held = IsMassDeletion(Gone.size(), Listed);
  std::vector<std::string> Names;
  for (const TFileEntry& Entry : Gone) {
    Engine.Deleted.Remember(Entry.Name, {}, &Entry, nullptr, Held);
    Names.push_back(Entry.Name);
  }
  if (Held) {
    MassDeletionSaid = true;
    WriteLine(TimedCaption(CaptionMassDeletion,
                           {int64_t(Gone.size()), int64_t(Listed), "since Pondix last ran"}),
              clLightRed, lkWarning);
  } else if (!Gone.empty()) {
    WriteLine(TimedCaption(CaptionDeletedWhileStopped, {int64_t(Gone.size()), SomeNames(Names)}),
              clLightRed);
  }
  if (Config.ConfirmDeletions) {
    const std::vector<std::string> Released = Engine.Deleted.ReleaseHeld();
    if (!Released.empty())
      WriteLine(TimedCaption(CaptionHeldReleased, {int64_t(Released.size())}), clLightRed);
  } else if (Config.FetchBack) {
    std::vector<std::string> Dropped = Engine.Deleted.DropHeld();
    if (!Dropped.empty())
      WriteLine(TimedCaption(CaptionHeldDropped, {int64_t(Dropped.size())}), clLightGreen);
    DroppedDeletions.insert(DroppedDeletions.end(), Dropped.begin(), Dropped.end());
    // The peers' lists changed nothing about those names since: only their
    // whole lists bring them back.
    if (!Dropped.empty()) Snapshot.Peers.clear();
  } else if (!Held && Engine.Deleted.HeldCount() > 0) {
    // Held at an earlier start or run, and still undecided.
    MassDeletionSaid = true;
    WriteLine(TimedCaption(CaptionMassDeletion,
                           {int64_t(Engine.Deleted.HeldCount()), int64_t(Listed), "and held back"}),
              clLightRed, lkWarning);
  }
  Engine.LoadPositions(Snapshot.Peers);
  return Snapshot.Instance;
}

void TPondixApp::SaveState() {
  std::lock_guard<std::mutex> Hold(StateLock);
  if (!State) return;
  TStateChanges Changes;
  TFileEntries Entries;
  std::vector<std::string> Removed;
  std::vector<uint64_t> Generations;
  std::vector<TFileLineage> Lineages;
  bool Whole = false;
  Changes.Peers = Engine.PositionsToSave();
  const bool NewDigests = Engine.Digests.TakeChanges(Changes.Digests, Changes.DroppedDigests);
  {
    std::lock_guard<platform::TSpinLock> HoldFiles(FilesLock);
    Changes.Generation = Files.Generation();
    Changes.ForgottenUpTo = Files.ForgottenBefore();
    if (Changes.Generation == SavedGeneration && DroppedDeletions.empty() &&
        Changes.Peers.empty() && !NewDigests) {
      return;
    }
    if (!Files.ChangesSince(SavedGeneration, Entries, Removed, &Generations, &Lineages)) {
      // More removals than are remembered since the last save: all of it.
      Whole = true;
      Entries = Files.Entries();
      Generations = Files.EntryGenerations();
      Lineages = Files.EntryLineages();
      for (auto& [Generation, Name] : Files.RemovalsKept())
        Changes.Removals.push_back(TStoredRemoval{std::move(Name), Generation});
    }
  }
  Changes.WholeList = Whole;
  Changes.Files.reserve(Entries.size());
  for (size_t i = 0; i < Entries.size(); ++i) {
    Changes.Files.push_back(TStoredFile{std::move(Entries[i].Name), Entries[i].Size,
                                        Entries[i].Modified, Generations[i], Lineages[i],
                                        Entries[i].Executable});
  }
  for (size_t i = 0; i < Removed.size(); ++i) {
    Changes.Removals.push_back(TStoredRemoval{Removed[i], Generations[Entries.size() + i]});
  }
  Changes.DroppedFiles = std::move(Removed);
  // Read after the generation: every deletion up to it is among them.
  Changes.Deletions = Engine.Deleted.RecordsSince(SavedGeneration);
  Changes.DroppedDeletions = DroppedDeletions;
  std::string Problem;
  if (!State->Save(Changes, Problem)) {
    if (!SaveProblemSaid) {
      SaveProblemSaid = true;
      WriteLine(TimedCaption(CaptionError, {"The folder's state could not be saved in " +
                                            State->Path() + ": " + Problem}),
                clLightRed, lkError);
    }
    return;
  }
  SaveProblemSaid = false;
  SavedGeneration = Changes.Generation;
  DroppedDeletions.clear();
}

void TPondixApp::ForgetOldDeletions() {
  const int Days = Config.TrashDays > 0 ? Config.TrashDays : DefaultTrashDays;
  const std::vector<std::string> Old =
      Engine.Deleted.Purge(Engine.Clock->EarliestNowMs() - int64_t(Days) * 86400000);
  std::lock_guard<std::mutex> Hold(StateLock);
  DroppedDeletions.insert(DroppedDeletions.end(), Old.begin(), Old.end());
}

}  // namespace pondix
