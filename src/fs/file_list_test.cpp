#include "fs/file_list.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fs/scanner.h"
#include "name_case.h"
#include "platform/files.h"

namespace pondix {
namespace {

TFileEntries Sample() {
  return {{"docs/a.txt", 1, 0, ""}, {"B.txt", 2, 0, ""}, {"docs/A.TXT", 3, 0, ""},
          {"docs/sub/c.txt", 4, 0, ""}, {"docsx/d.txt", 5, 0, ""}, {"b.txt", 6, 0, ""}};
}

// The index must answer exactly as the linear helpers do, after any change.
void ExpectSameAsLinear(TFileList& List, TFileEntries& Linear) {
  ASSERT_EQ(List.Entries().size(), Linear.size());
  for (const char* Name : {"docs/a.txt", "DOCS/A.txt", "b.txt", "B.TXT", "docs/sub/c.txt",
                           "docsx/d.txt", "missing", "e.txt"}) {
    const TFileEntry* Indexed = List.Find(Name);
    TFileEntry* Scanned = FindEntry(Linear, Name);
    ASSERT_EQ(Indexed == nullptr, Scanned == nullptr) << Name;
    if (Indexed) {
      EXPECT_EQ(Indexed->Size, Scanned->Size) << Name;
    }
  }
}

TEST(FileList, LookupsAndRemovalsMatchTheLinearHelpers) {
  for (const bool Fold : {false, true}) {
    SCOPED_TRACE(Fold ? "letter case folded" : "names exact");
    const TNameCaseFor Case(Fold);
    TFileList List(Sample());
    TFileEntries Linear = Sample();
    ExpectSameAsLinear(List, Linear);
    // Two entries of one name up to case: the last goes first, then the other.
    for (int Round = 0; Round < 3; ++Round) {
      EXPECT_EQ(List.Remove("docs/a.txt"), RemoveEntry(Linear, "docs/a.txt"));
      ExpectSameAsLinear(List, Linear);
    }
    List.Append({"E.txt", 7, 0, ""});
    Linear.push_back({"E.txt", 7, 0, ""});
    ExpectSameAsLinear(List, Linear);
    EXPECT_EQ(List.Remove("b.TXT"), RemoveEntry(Linear, "b.TXT"));
    ExpectSameAsLinear(List, Linear);
    EXPECT_EQ(List.Find("e.txt") != nullptr, Fold);
    EXPECT_EQ(List.Find("E.txt")->Size, 7);
  }
}

TEST(FileList, RemoveBelowTakesOnlyTheDirectorysFiles) {
  {
    const TNameCaseFor Exact(false);
    TFileList List(Sample());
    EXPECT_TRUE(List.RemoveBelow("Docs").empty());
    EXPECT_EQ(List.RemoveBelow("docs"), (std::vector<std::string>{"docs/a.txt", "docs/A.TXT",
                                                                  "docs/sub/c.txt"}));
  }
  const TNameCaseFor Folded(true);
  TFileList List(Sample());
  std::vector<std::string> Removed = List.RemoveBelow("Docs");
  EXPECT_EQ(Removed, (std::vector<std::string>{"docs/a.txt", "docs/A.TXT", "docs/sub/c.txt"}));
  EXPECT_EQ(List.Size(), 3u);
  EXPECT_NE(List.Find("docsx/d.txt"), nullptr);
  EXPECT_EQ(List.Find("docs/sub/c.txt"), nullptr);
  // A name with nothing below it leaves every entry as it was.
  EXPECT_TRUE(List.RemoveBelow("nothing").empty());
  EXPECT_TRUE(List.RemoveBelow("docsx/d.txt").empty());
  EXPECT_TRUE(List.RemoveBelow("").empty());
  std::vector<std::string> Left;
  for (const TFileEntry& Entry : List.Entries()) Left.push_back(Entry.Name);
  EXPECT_EQ(Left, (std::vector<std::string>{"B.txt", "docsx/d.txt", "b.txt"}));
  EXPECT_EQ(List.Find("DOCSX/D.TXT")->Name, "docsx/d.txt");
}

// Two files whose names differ only in case, on a disk that tells them
// apart: each is found, updated and removed alone.
TEST(FileList, ACasePairIsTwoFilesWhereTheDiskTellsThemApart) {
  const TNameCaseFor Exact(false);
  TFileList List({{"xt_CONNMARK.h", 1, 10, ""}, {"xt_connmark.h", 2, 20, ""}});
  EXPECT_EQ(List.Find("xt_connmark.h")->Size, 2);
  EXPECT_EQ(List.Find("xt_CONNMARK.h")->Size, 1);
  EXPECT_EQ(List.Find("XT_CONNMARK.H"), nullptr);
  List.Update({"xt_connmark.h", 5, 30, "h"});
  EXPECT_EQ(List.Find("xt_CONNMARK.h")->Size, 1);
  EXPECT_EQ(List.Find("xt_connmark.h")->Size, 5);
  EXPECT_FALSE(List.Remove("Xt_connmark.h"));
  EXPECT_TRUE(List.Remove("xt_CONNMARK.h"));
  ASSERT_EQ(List.Size(), 1u);
  EXPECT_EQ(List.Entries()[0].Name, "xt_connmark.h");
}

// Where the disk folds case, one entry answers for every spelling; on
// Windows beyond ASCII too (Ä.txt and ä.txt are one file on NTFS).
TEST(FileList, OneEntryAnswersForEverySpellingWhereTheDiskFoldsCase) {
  const TNameCaseFor Folded(true);
  const bool Windows = platform::PathSeparator == '\\';
  TFileList List({{"\xC3\x84/Readme.md", 1, 10, ""}});
  EXPECT_NE(List.Find("\xC3\x84/README.md"), nullptr);
  EXPECT_EQ(List.Find("\xC3\xA4/README.md") != nullptr, Windows);
  List.Update({"\xC3\x84/readme.MD", 4, 20, ""});
  ASSERT_EQ(List.Size(), 1u);
  EXPECT_EQ(List.Entries()[0].Name, "\xC3\x84/Readme.md");  // keeps its own spelling
  EXPECT_EQ(List.Entries()[0].Size, 4);
  EXPECT_TRUE(List.Remove(Windows ? "\xC3\xA4/readme.md" : "\xC3\x84/readme.md"));
  EXPECT_EQ(List.Size(), 0u);
}

}  // namespace
}  // namespace pondix

namespace pondix {
namespace {

std::vector<std::string> Sorted(std::vector<std::string> Names) {
  std::sort(Names.begin(), Names.end());
  return Names;
}

// A scan that began at some generation: what changed in the list after that
// moment is newer than anything the scan saw, and decides.
TEST(FileList, MergeScanTrustsOnlyWhatTheScanSawLast) {
  TFileList List({{"kept.txt", 1, 10, ""},
                  {"edited.txt", 1, 10, ""},
                  {"gone.txt", 1, 10, ""},
                  {"locked/a.txt", 1, 10, ""},
                  {"Case.txt", 1, 10, ""},
                  {"noticed.txt", 1, 10, ""}});
  const uint64_t ScanStart = List.Generation();
  // While the scan runs: a download puts in a new file and replaces one the
  // scan will see in its old state; a peer's notice removes a file.
  List.Update({"fetched/new.txt", 5, 20, ""});
  List.Update({"kept.txt", 7, 30, ""});
  List.Remove("noticed.txt");
  // The scan: it passed "fetched" before the download, saw kept.txt and
  // noticed.txt as they were, could not read "locked", and finds a case twin.
  const TFileEntries Scanned = {{"kept.txt", 1, 10, ""},    {"edited.txt", 2, 11, ""},
                                {"Case.txt", 1, 10, ""},    {"case.txt", 3, 12, ""},
                                {"noticed.txt", 1, 10, ""}, {"made.txt", 4, 13, ""}};
  const TFileList::TScanDifference Difference = List.MergeScan(Scanned, ScanStart, {"locked"});

  EXPECT_EQ(Sorted(Difference.Changed),
            (std::vector<std::string>{"case.txt", "edited.txt", "made.txt"}));
  EXPECT_EQ(Difference.Missing, (std::vector<std::string>{"gone.txt"}));
  // Missing entries stay listed until their removal is sure.
  ASSERT_NE(List.FindExact("gone.txt"), nullptr);
  ASSERT_NE(List.FindExact("fetched/new.txt"), nullptr);
  EXPECT_EQ(List.FindExact("kept.txt")->Size, 7);
  EXPECT_EQ(List.FindExact("edited.txt")->Size, 2);
  EXPECT_EQ(List.FindExact("Case.txt")->Size, 1);
  EXPECT_EQ(List.FindExact("case.txt")->Size, 3);
  EXPECT_EQ(List.FindExact("noticed.txt"), nullptr);
  ASSERT_NE(List.FindExact("locked/a.txt"), nullptr);

  // A scan begun now has the say over everything.
  const TFileList::TScanDifference Later =
      List.MergeScan({{"kept.txt", 7, 30, ""}}, List.Generation(), {});
  EXPECT_TRUE(Later.Changed.empty());
  EXPECT_EQ(Sorted(Later.Missing),
            (std::vector<std::string>{"Case.txt", "case.txt", "edited.txt", "fetched/new.txt",
                                      "gone.txt", "locked/a.txt", "made.txt"}));
  // A root that could not be read leaves nothing missing.
  EXPECT_TRUE(List.MergeScan({}, List.Generation(), {""}).Missing.empty());
}

// A scan of a large folder is compared in parts side by side: every name
// is found however the parts fall, names one letter apart included.
TEST(FileList, ALargeScanIsComparedWhole) {
  constexpr int Count = 150001;
  TFileEntries Listed;
  for (int i = 0; i < Count; ++i) Listed.push_back({"d" + std::to_string(i / 1000) + "/f" + std::to_string(i), 1, 10, ""});
  TFileList List(Listed);
  TFileEntries Scanned;
  std::vector<std::string> Changed, Missing;
  size_t Added = 0;
  for (int i = Count - 1; i >= 0; --i) {
    TFileEntry Entry = Listed[size_t(i)];
    if (i % 997 == 0) {
      Missing.push_back(Entry.Name);
      continue;
    }
    if (i % 1009 == 0) {
      Entry.Size = 2;
      Changed.push_back(Entry.Name);
    }
    if (i % 1013 == 0) {
      Scanned.push_back({Entry.Name + "x", 1, 10, ""});
      Changed.push_back(Entry.Name + "x");
      ++Added;
    }
    Scanned.push_back(Entry);
  }
  const TFileList::TScanDifference Difference =
      List.MergeScan(Scanned, List.Generation(), {});
  EXPECT_EQ(Sorted(Difference.Changed), Sorted(Changed));
  EXPECT_EQ(Sorted(Difference.Missing), Sorted(Missing));
  EXPECT_EQ(List.Size(), size_t(Count) + Added);
  ASSERT_NE(List.FindExact("d1/f1009"), nullptr);
  EXPECT_EQ(List.FindExact("d1/f1009")->Size, 2);
}

TEST(FileList, PutReportsOnlyRealChangesAndEveryChangeMovesTheGeneration) {
  TFileList List;
  uint64_t Before = List.Generation();
  EXPECT_TRUE(List.Put({"a.txt", 1, 10, ""}));
  EXPECT_GT(List.Generation(), Before);
  Before = List.Generation();
  EXPECT_FALSE(List.Put({"a.txt", 1, 10, ""}));
  EXPECT_EQ(List.Generation(), Before);
  EXPECT_TRUE(List.Put({"a.txt", 1, 11, ""}));
  EXPECT_TRUE(List.Put({"A.txt", 1, 11, ""}));  // exact names: a second file
  EXPECT_EQ(List.Size(), 2u);
  Before = List.Generation();
  EXPECT_TRUE(List.Remove("a.txt"));
  EXPECT_GT(List.Generation(), Before);
}

// The execute bit is part of what peers learn: a flip of it alone (chmod)
// is a change, by Put and by a scan alike, but it is no new version, so the
// lineage and the hash of the content stay.
TEST(FileList, AFlipOfTheExecuteBitAloneIsAChangeButNoNewVersion) {
  const TFileVersion Base{1, 10}, Peers{7, 5};
  const TFileLineage Downloaded{Base, Peers};
  struct TCase {
    const char* What;
    TFileEntry Found;
    bool Changes;
    bool NewVersion;
  };
  const TCase Cases[] = {
      {"nothing", {"a.txt", 1, 10, "", false}, false, false},
      {"made executable", {"a.txt", 1, 10, "", true}, true, false},
      {"new content", {"a.txt", 2, 11, "", false}, true, true},
      {"new content, executable", {"a.txt", 2, 11, "", true}, true, true},
  };
  for (const bool ByScan : {false, true}) {
    for (const TCase& Case : Cases) {
      const std::string Name = std::string(Case.What) + (ByScan ? " (scan)" : " (put)");
      TFileList List;
      List.Update({"a.txt", 1, 10, std::string(64, 'c'), false}, &Downloaded);
      const uint64_t Before = List.Generation();
      bool Changed = false;
      if (ByScan) {
        Changed = List.MergeScan({Case.Found}, Before, {}).Changed.size() == 1;
      } else {
        Changed = List.Put(Case.Found);
      }
      EXPECT_EQ(Changed, Case.Changes) << Name;
      EXPECT_EQ(List.Generation() > Before, Case.Changes) << Name;
      const TFileEntry* Listed = List.FindExact("a.txt");
      ASSERT_NE(Listed, nullptr) << Name;
      EXPECT_EQ(Listed->Executable, Case.Found.Executable) << Name;
      EXPECT_EQ(Listed->Size, Case.Found.Size) << Name;
      EXPECT_EQ(Listed->Hash.empty(), Case.NewVersion) << Name;
      const TFileLineage Expected = Case.NewVersion ? TFileLineage{Base, Base, true} : Downloaded;
      EXPECT_EQ(List.LineageOf("a.txt"), Expected) << Name;
      TFileEntries Since;
      std::vector<std::string> Removed;
      ASSERT_TRUE(List.ChangesSince(Before, Since, Removed)) << Name;
      EXPECT_EQ(Since.size(), Case.Changes ? 1u : 0u) << Name;
    }
  }
}

}  // namespace
}  // namespace pondix

namespace pondix {
namespace {

TEST(FileList, ChangesSinceAGenerationAndWhenOnlyTheWholeListWillDo) {
  TFileList List({{"a.txt", 1, 10, ""}, {"b.txt", 1, 10, ""}, {"c.txt", 1, 10, ""}});
  const uint64_t Start = List.Generation();
  TFileEntries Changed;
  std::vector<std::string> Removed;
  ASSERT_TRUE(List.ChangesSince(Start, Changed, Removed));
  EXPECT_TRUE(Changed.empty());
  EXPECT_TRUE(Removed.empty());
  // Before the list was put together, and a generation it never had.
  EXPECT_FALSE(List.ChangesSince(Start - 1, Changed, Removed));
  EXPECT_FALSE(List.ChangesSince(List.Generation() + 1, Changed, Removed));

  List.Put({"a.txt", 2, 11, ""});
  List.Remove("b.txt");
  List.Put({"d.txt", 1, 12, ""});
  List.Remove("d.txt");
  List.Put({"c.txt", 9, 13, ""});
  List.Remove("c.txt");
  List.Put({"c.txt", 3, 14, ""});  // removed, then there again
  ASSERT_TRUE(List.ChangesSince(Start, Changed, Removed));
  std::vector<std::string> Names;
  for (const TFileEntry& Entry : Changed) Names.push_back(Entry.Name);
  EXPECT_EQ(Sorted(Names), (std::vector<std::string>{"a.txt", "c.txt"}));
  EXPECT_EQ(Sorted(Removed), (std::vector<std::string>{"b.txt", "d.txt"}));

  // Past the removals it remembers, an old generation gets the whole list.
  const uint64_t Before = List.Generation();
  for (size_t i = 0; i <= TFileList::MaxRemovals; ++i) {
    List.Append({"t" + std::to_string(i), 1, 1, ""});
    List.Remove("t" + std::to_string(i));
  }
  EXPECT_FALSE(List.ChangesSince(Before, Changed, Removed));
  ASSERT_TRUE(List.ChangesSince(List.Generation() - 2, Changed, Removed));
  EXPECT_EQ(Removed.size(), 1u);
}

// A list put back as it was saved answers "what changed since" for a
// position a peer reached in the last run, as the list of that run would
// have; and a peer that saw changes the last run never saved (it crashed)
// is told at least everything changed since, never less.
TEST(FileList, ARestoredListAnswersForThePositionsOfTheRunBefore) {
  TFileList Before({{"a.txt", 1, 10, ""}, {"b.txt", 1, 10, ""}, {"c.txt", 1, 10, ""}});
  const uint64_t PeerSaw = Before.Generation();
  Before.Put({"a.txt", 2, 11, ""});
  Before.Remove("b.txt");
  const uint64_t Saved = Before.Generation();
  const TFileEntries SavedEntries = Before.Entries();
  const std::vector<uint64_t> SavedGenerations = Before.EntryGenerations();
  Before.Put({"c.txt", 5, 12, ""});  // made after the last save: lost
  const uint64_t PeerSawUnsaved = Before.Generation();

  TFileList After;
  After.Restore(SavedEntries, SavedGenerations, Before.EntryLineages(), Before.RemovalsKept(),
                Saved, Before.ForgottenBefore());
  // What the disk shows at the start: c.txt as the lost change left it, and
  // a file made while stopped.
  const TFileList::TScanDifference Difference = After.MergeScan(
      {{"a.txt", 2, 11, ""}, {"c.txt", 5, 12, ""}, {"new.txt", 1, 20, ""}}, After.Generation(), {});
  EXPECT_EQ(Sorted(Difference.Changed), (std::vector<std::string>{"c.txt", "new.txt"}));

  TFileEntries Changed;
  std::vector<std::string> Removed;
  std::vector<std::string> Names;
  ASSERT_TRUE(After.ChangesSince(PeerSaw, Changed, Removed));
  for (const TFileEntry& Entry : Changed) Names.push_back(Entry.Name);
  EXPECT_EQ(Sorted(Names), (std::vector<std::string>{"a.txt", "c.txt", "new.txt"}));
  EXPECT_EQ(Removed, (std::vector<std::string>{"b.txt"}));

  ASSERT_TRUE(After.ChangesSince(PeerSawUnsaved, Changed, Removed));
  Names.clear();
  for (const TFileEntry& Entry : Changed) Names.push_back(Entry.Name);
  EXPECT_EQ(Sorted(Names), (std::vector<std::string>{"c.txt", "new.txt"}));
  EXPECT_GT(After.Generation(), PeerSawUnsaved);
}

}  // namespace
}  // namespace pondix

namespace pondix {
namespace {

// Each entry's lineage: a download sets it; a change made here is made from
// the base; the base follows a peer's list showing the version here; and a
// removal, or a move of the last entry into its place, takes it along.
TEST(FileList, LineagesFollowTheirEntries) {
  TFileList List;
  const TFileVersion V0{1, 10}, V1{2, 11}, Peers{7, 5};
  const TFileLineage Downloaded{V0, Peers};
  List.Update({"a.txt", 1, 10, ""}, &Downloaded);
  List.Put({"b.txt", 1, 1, ""});
  EXPECT_EQ(List.LineageOf("a.txt"), Downloaded);
  EXPECT_EQ(List.LineageOf("b.txt"), (TFileLineage{{}, {}, true}));

  // The same version again is no change; a new one here is made from the base.
  EXPECT_FALSE(List.Put({"a.txt", 1, 10, ""}));
  EXPECT_EQ(List.LineageOf("a.txt").Parent, Peers);
  List.Put({"a.txt", 2, 11, ""});
  EXPECT_EQ(List.LineageOf("a.txt"), (TFileLineage{V0, V0, true}));
  List.Update({"a.txt", 3, 12, ""});
  EXPECT_EQ(List.LineageOf("a.txt"), (TFileLineage{V0, V0, true}));

  // A new base is a change that peers and the saved state learn of.
  uint64_t Before = List.Generation();
  EXPECT_TRUE(List.SetBase("a.txt", V1));
  EXPECT_GT(List.Generation(), Before);
  Before = List.Generation();
  EXPECT_FALSE(List.SetBase("a.txt", V1));
  EXPECT_FALSE(List.SetBase("none.txt", V1));
  EXPECT_EQ(List.Generation(), Before);

  TFileEntries Changed;
  std::vector<std::string> Removed;
  std::vector<TFileLineage> Lineages;
  ASSERT_TRUE(List.ChangesSince(Before - 1, Changed, Removed, nullptr, &Lineages));
  ASSERT_EQ(Changed.size(), 1u);
  EXPECT_EQ(Lineages, (std::vector<TFileLineage>{{V1, V0, true}}));

  // a.txt leaves; b.txt, the last entry, takes its place with its own lineage.
  List.Put({"c.txt", 1, 1, ""});
  List.SetBase("c.txt", V0);
  List.Remove("a.txt");
  ASSERT_EQ(List.Entries().size(), List.EntryLineages().size());
  for (size_t i = 0; i < List.Entries().size(); ++i) {
    EXPECT_EQ(List.EntryLineages()[i], List.LineageOf(List.Entries()[i].Name));
  }
  EXPECT_EQ(List.LineageOf("c.txt").Base, V0);
  List.Put({"d/e.txt", 1, 1, ""});
  List.SetBase("d/e.txt", V1);
  List.RemoveBelow("d", nullptr);
  EXPECT_EQ(List.LineageOf("c.txt").Base, V0);
  EXPECT_EQ(List.EntryLineages().size(), List.Entries().size());
}

}  // namespace
}  // namespace pondix
