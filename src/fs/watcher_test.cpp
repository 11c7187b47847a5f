#include "fs/watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/clock.h"
#include "platform/dir_watch.h"
#include "platform/files.h"
#include "platform/system.h"
#include "name_case.h"
#include "temp_folder.h"

namespace pondix {
namespace {

namespace fs = std::filesystem;
using testing::TTempFolder;

// Generous: a slow machine or wine may take a while; a pass never waits this long.
constexpr auto ReportTimeout = std::chrono::seconds(20);

fs::path ToPath(const std::string& Utf8) {
  return fs::path(std::u8string(Utf8.begin(), Utf8.end()));
}

struct TReport {
  TFileChangeKind Kind;
  std::string Name;
};

bool IsAddOrChange(TFileChangeKind Kind) { return Kind == fcAdded || Kind == fcModified; }

// Collects reports from the watcher's thread; tests wait for what they expect.
class TRecorder {
 public:
  void Add(TFileChangeKind Kind, const std::string& Name) {
    std::lock_guard<std::mutex> Lock(Mutex);
    Reports.push_back({Kind, Name});
    Changed.notify_all();
  }

  // Index of the first report of Name whose kind passes Accept, waiting for it.
  template <class TAccept>
  int WaitFor(const std::string& Name, TAccept Accept) {
    std::unique_lock<std::mutex> Lock(Mutex);
    int Found = -1;
    Changed.wait_for(Lock, ReportTimeout, [&] {
      Found = IndexOf(Name, Accept);
      return Found >= 0;
    });
    return Found;
  }
  int WaitFor(const std::string& Name, TFileChangeKind Kind) {
    return WaitFor(Name, [Kind](TFileChangeKind Got) { return Got == Kind; });
  }
  int WaitForAddOrChange(const std::string& Name) { return WaitFor(Name, IsAddOrChange); }

  bool Seen(const std::string& Name) {
    std::lock_guard<std::mutex> Lock(Mutex);
    return IndexOf(Name, [](TFileChangeKind) { return true; }) >= 0;
  }
  std::vector<TReport> All() {
    std::lock_guard<std::mutex> Lock(Mutex);
    return Reports;
  }
  size_t Count() {
    std::lock_guard<std::mutex> Lock(Mutex);
    return Reports.size();
  }

 private:
  template <class TAccept>
  int IndexOf(const std::string& Name, TAccept Accept) const {
    for (size_t i = 0; i < Reports.size(); ++i) {
      if (Reports[i].Name == Name && Accept(Reports[i].Kind)) return int(i);
    }
    return -1;
  }

  std::mutex Mutex;
  std::condition_variable Changed;
  std::vector<TReport> Reports;
};

std::string Describe(const std::vector<TReport>& Reports) {
  std::string Text;
  for (const TReport& Report : Reports)
    Text += std::to_string(int(Report.Kind)) + " " + Report.Name + "\n";
  return Text;
}

// Waits for Done (a hang guard, not a timing check).
template <class TDone>
bool Eventually(TDone Done) {
  const auto Until = std::chrono::steady_clock::now() + ReportTimeout;
  while (!Done()) {
    if (std::chrono::steady_clock::now() > Until) return false;
    platform::SleepMs(20);
  }
  return true;
}

// The ignore list alone: a watcher on a folder that does not exist watches
// nothing, so only the list is exercised.
class IgnoreList : public ::testing::Test {
 protected:
  TTempFolder Temp;
  TFileWatcher Watcher{Temp / "missing", nullptr};
};

TEST_F(IgnoreList, NamesMatchAsTheDiskComparesThem) {
  {
    const TNameCaseFor Exact(false);
    Watcher.AddIgnore("docs/x.txt");
    EXPECT_TRUE(Watcher.IsIgnored("docs/x.txt"));
    EXPECT_FALSE(Watcher.IsIgnored("DOCS/X.TXT"));
    Watcher.RemoveIgnore("DOCS/X.txt");
    EXPECT_TRUE(Watcher.IsIgnored("docs/x.txt"));
    Watcher.RemoveIgnore("docs/x.txt");
    EXPECT_FALSE(Watcher.IsIgnored("docs/x.txt"));
  }
  const TNameCaseFor Folded(true);
  Watcher.AddIgnore("docs/x.txt");
  EXPECT_TRUE(Watcher.IsIgnored("docs/x.txt"));
  EXPECT_TRUE(Watcher.IsIgnored("DOCS/X.TXT"));
  EXPECT_TRUE(Watcher.IsIgnored("Docs/x.Txt"));
  EXPECT_FALSE(Watcher.IsIgnored("docs/y.txt"));
  EXPECT_FALSE(Watcher.IsIgnored("docs/x.txt2"));
  EXPECT_FALSE(Watcher.IsIgnored("x.txt"));
  // Letters beyond ASCII fold as the system's file systems fold them.
  Watcher.AddIgnore("\xc3\xa4.txt");  // a-umlaut
  EXPECT_TRUE(Watcher.IsIgnored("\xc3\xa4.txt"));
  EXPECT_EQ(Watcher.IsIgnored("\xc3\x84.txt"), platform::PathSeparator == '\\');  // A-umlaut
  // Removal matches the same way.
  Watcher.RemoveIgnore("DOCS/X.txt");
  EXPECT_FALSE(Watcher.IsIgnored("docs/x.txt"));
}

TEST_F(IgnoreList, EachAddNeedsItsOwnRemove) {
  const TNameCaseFor Folded(true);
  Watcher.AddIgnore("a.txt");
  Watcher.AddIgnore("A.TXT");
  Watcher.RemoveIgnore("a.txt");
  EXPECT_TRUE(Watcher.IsIgnored("a.txt"));
  Watcher.RemoveIgnore("a.txt");
  EXPECT_FALSE(Watcher.IsIgnored("a.txt"));
  // Removing what is not there changes nothing, also for later adds.
  Watcher.RemoveIgnore("a.txt");
  Watcher.RemoveIgnore("never.txt");
  Watcher.AddIgnore("a.txt");
  EXPECT_TRUE(Watcher.IsIgnored("a.txt"));
}

TEST_F(IgnoreList, RemovalWithDelayHoldsUntilItsDeadline) {
  const TNameCaseFor Folded(true);
  Watcher.AddIgnore("late.txt");
  Watcher.RemoveIgnore("late.txt", 60000);
  EXPECT_TRUE(Watcher.IsIgnored("late.txt"));
  EXPECT_TRUE(Watcher.IsIgnored("LATE.TXT"));

  Watcher.AddIgnore("soon.txt");
  Watcher.RemoveIgnore("soon.txt", 50);
  EXPECT_TRUE(Eventually([&] { return !Watcher.IsIgnored("soon.txt"); }));
  // Once expired it stays gone, and the other name keeps its own deadline.
  EXPECT_FALSE(Watcher.IsIgnored("soon.txt"));
  EXPECT_TRUE(Watcher.IsIgnored("late.txt"));
}

TEST_F(IgnoreList, RemovalReleasesAHeldOccurrenceNotOneRunningOut) {
  Watcher.AddIgnore("a.txt");
  Watcher.RemoveIgnore("a.txt", 60000);  // running out in a minute
  Watcher.AddIgnore("a.txt");            // held again
  Watcher.RemoveIgnore("a.txt");         // releases the held one only
  EXPECT_TRUE(Watcher.IsIgnored("a.txt"));
  Watcher.RemoveIgnore("a.txt");  // no held one left: the deadline stands
  EXPECT_TRUE(Watcher.IsIgnored("a.txt"));
}

TEST(FileWatcherNames, OwnFilesAndDotDotNamesAreFiltered) {
  const std::string Exe = platform::ExecutableName();
  std::string ExeUpper = Exe;
  std::transform(ExeUpper.begin(), ExeUpper.end(), ExeUpper.begin(),
                 [](char C) { return (C >= 'a' && C <= 'z') ? char(C - 32) : C; });
  const struct {
    std::string Name;
    bool Filtered;
  } Cases[] = {
      {"x.pondixtmp", true}, {"docs/y.PONDIXTMP", true}, {"a/b/c.PondixTmp", true},
      {".pondixtmp", true},  {"a.pondixtmp.txt", false}, {"pondixtmp", false},
      {Exe, true},           {ExeUpper, true},           {"tools/" + Exe, false},
      {Exe + ".bak", false}, {"notes..txt", true},       {"a/../b", true},
      {"..", true},          {"a.txt", false},           {"docs/a.b.txt", false},
  };
  for (const auto& Case : Cases) {
    EXPECT_EQ(TFileWatcher::IsFilteredName(Case.Name), Case.Filtered) << Case.Name;
  }
  // The trash at the root and all in it (IsTrashName has the whole table).
  for (const char* Name : {".pondix-trash", ".Pondix-Trash/d/a~2026-12-16_101502.txt"})
    EXPECT_TRUE(TFileWatcher::IsFilteredName(Name)) << Name;
  EXPECT_FALSE(TFileWatcher::IsFilteredName("docs/.pondix-trash/x"));
}

// A watcher on a fresh folder; what the test puts there before Start exists
// before the watch.
class FileWatcherTest : public ::testing::Test {
 protected:
  void Start() {
    Watcher = std::make_unique<TFileWatcher>(
        Folder.Path(),
        [this](TFileChangeKind Kind, const std::string& Name) { Recorder.Add(Kind, Name); },
        [this] { ++Missed; });
    ASSERT_TRUE(Watcher->Watching());
  }

  // Renames From to To and expects the removal of From, then the addition of To.
  void ExpectRenameReported(const std::string& From, const std::string& To) {
    fs::rename(ToPath(Folder / From), ToPath(Folder / To));
    const int Added = Recorder.WaitFor(To, fcAdded);
    const int Removed = Recorder.WaitFor(From, fcRemoved);
    ASSERT_GE(Added, 0) << Describe(Recorder.All());
    ASSERT_GE(Removed, 0) << Describe(Recorder.All());
    EXPECT_LT(Removed, Added);
  }
  void Remove(const std::string& Name) { fs::remove_all(ToPath(Folder / Name)); }

  // A change in a folder that appeared while watching (made, moved in or
  // renamed) is reported under its new name. A watch that says it is
  // incomplete may miss it, but then it asks its owner for a look.
  // (Windows programs under wine: wine's server keeps old names for renamed
  // folders and skips new folders that reuse a deleted folder's inode.)
  void ExpectReportedInNewFolder(const std::string& Name) {
    const int MissedBefore = Missed.load();
    Folder.Write(Name, "later");
    if (!Watcher->Incomplete()) {
      EXPECT_GE(Recorder.WaitForAddOrChange(Name), 0) << Describe(Recorder.All());
      return;
    }
    EXPECT_TRUE(Eventually([&] { return Recorder.Seen(Name) || Missed.load() > MissedBefore; }))
        << "neither reported nor a look asked for\n" << Describe(Recorder.All());
  }

  // Reports arrive in the order of the changes: once a change made last is
  // reported, every earlier one has been reported or dropped.
  void Sentinel(const std::string& Name = "zz-sentinel.txt") {
    Folder.Write(Name, "s");
    ASSERT_GE(Recorder.WaitForAddOrChange(Name), 0) << Describe(Recorder.All());
  }

  TTempFolder Folder;
  TRecorder Recorder;
  std::atomic<int> Missed{0};             // looks asked for
  std::unique_ptr<TFileWatcher> Watcher;  // last: stopped before the rest goes
};

TEST_F(FileWatcherTest, NewFilesAreReportedWithSlashNames) {
  Folder.MakeDir("docs/sub");
  Start();
  const char* Names[] = {"a.txt", "docs/b.txt", "docs/sub/c.txt", "\xc3\xbc-caf\xc3\xa9.txt"};
  for (const char* Name : Names) Folder.Write(Name, "content");
  for (const char* Name : Names) {
    EXPECT_GE(Recorder.WaitForAddOrChange(Name), 0) << Name << "\n" << Describe(Recorder.All());
  }
  for (const TReport& Report : Recorder.All()) {
    EXPECT_EQ(Report.Name.find('\\'), std::string::npos) << Report.Name;
    EXPECT_NE(Report.Kind, fcRemoved) << Report.Name;
  }
}

TEST_F(FileWatcherTest, RewrittenAndRetimedFilesAreReportedAsChanged) {
  Folder.Write("docs/a.txt", "old");
  Folder.Write("docs/b.txt", "old");
  Start();
  Folder.Write("docs/a.txt", "new content");
  EXPECT_GE(Recorder.WaitForAddOrChange("docs/a.txt"), 0) << Describe(Recorder.All());
  // Only the last-write time changes (touch -m, or a peer's time set here).
  ASSERT_TRUE(platform::SetFileModifiedUnix(Folder / "docs/b.txt", 1000000000));
  EXPECT_GE(Recorder.WaitFor("docs/b.txt", fcModified), 0) << Describe(Recorder.All());
}

TEST_F(FileWatcherTest, RenameIsRemovalOfOldThenAdditionOfNew) {
  Folder.Write("docs/a.txt", "x");
  Start();
  ExpectRenameReported("docs/a.txt", "docs/b.txt");
}

TEST_F(FileWatcherTest, DeletionsInSubfoldersAreReported) {
  Folder.Write("docs/x.txt", "x");
  Folder.Write("docs/deep/er/y.txt", "y");
  Start();
  Remove("docs/x.txt");
  Remove("docs/deep/er/y.txt");
  EXPECT_GE(Recorder.WaitFor("docs/x.txt", fcRemoved), 0) << Describe(Recorder.All());
  EXPECT_GE(Recorder.WaitFor("docs/deep/er/y.txt", fcRemoved), 0) << Describe(Recorder.All());
  // A removed directory is reported by its name.
  Remove("docs/deep");
  EXPECT_GE(Recorder.WaitFor("docs/deep", fcRemoved), 0) << Describe(Recorder.All());
}

TEST_F(FileWatcherTest, NewSubfolderAndFilesMadeAtOnceInsideAreReported) {
  Start();
  // No pause between the folder and its files: they may exist before the
  // watcher gets to watch the new folder.
  Folder.Write("new/a.txt", "a");
  Folder.Write("new/deep/b.txt", "b");
  EXPECT_GE(Recorder.WaitFor("new", fcAdded), 0) << Describe(Recorder.All());
  EXPECT_GE(Recorder.WaitForAddOrChange("new/a.txt"), 0) << Describe(Recorder.All());
  EXPECT_GE(Recorder.WaitForAddOrChange("new/deep/b.txt"), 0) << Describe(Recorder.All());
  // And the new folders are watched from then on.
  ExpectReportedInNewFolder("new/deep/c.txt");
}

TEST_F(FileWatcherTest, FolderMovedInFromOutsideIsReportedWithWhatItHolds) {
  TTempFolder Outside;
  Outside.Write("moved/x.txt", "x");
  Outside.Write("moved/sub/y.txt", "y");
  Start();
  fs::rename(ToPath(Outside / "moved"), ToPath(Folder / "moved"));
  EXPECT_GE(Recorder.WaitFor("moved", fcAdded), 0) << Describe(Recorder.All());
  EXPECT_GE(Recorder.WaitFor("moved/x.txt", fcAdded), 0) << Describe(Recorder.All());
  EXPECT_GE(Recorder.WaitFor("moved/sub/y.txt", fcAdded), 0) << Describe(Recorder.All());
  ExpectReportedInNewFolder("moved/sub/z.txt");
}

TEST_F(FileWatcherTest, FolderRenamedWithinIsWatchedUnderItsNewName) {
  Folder.Write("old/sub/x.txt", "x");
  Start();
  ExpectRenameReported("old", "new");
  if (HasFatalFailure()) return;
  ExpectReportedInNewFolder("new/sub/y.txt");
  // An incomplete watch may report under the old name; it has asked for a look then.
  if (Watcher->Incomplete()) return;
  for (const TReport& Report : Recorder.All()) {
    EXPECT_NE(Report.Name.rfind("old/", 0), 0u) << "reported under the old name: " << Report.Name;
  }
}

TEST_F(FileWatcherTest, IgnoredNamesAreNotReportedUntilTheirDeadline) {
  Folder.Write("docs/x.txt", "x");
  Start();
  const TNameCaseFor Folded(true);
  Watcher->AddIgnore("DOCS/X.TXT");  // any letter case, where the disk folds it
  Watcher->AddIgnore("held.txt");
  Watcher->RemoveIgnore("held.txt", 60000);  // still within its deadline
  Watcher->AddIgnore("gone.txt");
  Watcher->RemoveIgnore("gone.txt", 50);
  ASSERT_TRUE(Eventually([&] { return !Watcher->IsIgnored("gone.txt"); }));
  Folder.Write("docs/x.txt", "changed");
  Remove("docs/x.txt");
  Folder.Write("held.txt", "h");
  Folder.Write("gone.txt", "g");
  Folder.Write("docs/other.txt", "o");
  Sentinel();
  EXPECT_GE(Recorder.WaitForAddOrChange("gone.txt"), 0) << Describe(Recorder.All());
  EXPECT_GE(Recorder.WaitForAddOrChange("docs/other.txt"), 0) << Describe(Recorder.All());
  EXPECT_FALSE(Recorder.Seen("docs/x.txt")) << Describe(Recorder.All());
  EXPECT_FALSE(Recorder.Seen("held.txt")) << Describe(Recorder.All());

  // Released: reported again.
  Watcher->RemoveIgnore("docs/x.txt");
  Folder.Write("docs/x.txt", "back");
  EXPECT_GE(Recorder.WaitForAddOrChange("docs/x.txt"), 0) << Describe(Recorder.All());
}

// A save right after a download put the file in place comes while the name
// is still on the ignore list: it is looked at again once the name is off
// it, never lost.
TEST_F(FileWatcherTest, WritesWhileIgnoredAreReportedOnceTheNameIsOffTheList) {
  Folder.Write("saved.txt", "downloaded");
  Folder.Write("gone.txt", "downloaded");
  Start();
  for (const char* Name : {"saved.txt", "gone.txt"}) {
    Watcher->AddIgnore(Name);
    Watcher->RemoveIgnore(Name, 800);
  }
  Folder.Write("saved.txt", "the user's own words");
  Remove("gone.txt");
  EXPECT_GE(Recorder.WaitForAddOrChange("saved.txt"), 0) << Describe(Recorder.All());
  EXPECT_TRUE(Eventually([&] { return Recorder.Seen("gone.txt"); })) << Describe(Recorder.All());
}

// Most editors save by writing a new file and renaming it onto the name;
// a file renamed away leaves the name. Either may come while a download
// still holds the name, or within the deadline after it: each is looked at
// again once the name is off the list, never dropped as the program's own.
TEST_F(FileWatcherTest, RenamesOntoOrAwayFromIgnoredNamesAreReportedOnceOffTheList) {
  struct TCase {
    const char* Name;
    bool Onto;  // another file renamed onto the name, else the file renamed away
    bool Held;  // still held, released after the rename; else within its deadline
  };
  const TCase Cases[] = {
      {"onto-held", true, true},
      {"onto-within-deadline", true, false},
      {"away-held", false, true},
      {"away-within-deadline", false, false},
  };
  // Long enough that the renames are seen within it, even on a slow machine.
  constexpr int64_t DeadlineMs = 1500;
  auto Target = [](const TCase& Case) { return std::string(Case.Name) + ".txt"; };
  auto Other = [](const TCase& Case) { return std::string(Case.Name) + ".saved"; };
  for (const TCase& Case : Cases) {
    Folder.Write(Target(Case), "downloaded");
    if (Case.Onto) Folder.Write(Other(Case), "the user's save");
  }
  Start();
  for (const TCase& Case : Cases) {
    Watcher->AddIgnore(Target(Case));
    if (!Case.Held) Watcher->RemoveIgnore(Target(Case), DeadlineMs);
    if (Case.Onto) {
      fs::rename(ToPath(Folder / Other(Case)), ToPath(Folder / Target(Case)));
    } else {
      fs::rename(ToPath(Folder / Target(Case)), ToPath(Folder / Other(Case)));
    }
  }
  // Every rename has been seen, and the held names are still held.
  Sentinel();
  for (const TCase& Case : Cases) {
    if (!Case.Held) continue;
    EXPECT_FALSE(Recorder.Seen(Target(Case))) << Case.Name << "\n" << Describe(Recorder.All());
    Watcher->RemoveIgnore(Target(Case));
  }
  for (const TCase& Case : Cases) {
    if (Case.Onto) {
      EXPECT_GE(Recorder.WaitForAddOrChange(Target(Case)), 0)
          << Case.Name << "\n" << Describe(Recorder.All());
    } else {
      EXPECT_GE(Recorder.WaitFor(Target(Case), [](TFileChangeKind) { return true; }), 0)
          << Case.Name << "\n" << Describe(Recorder.All());
      EXPECT_GE(Recorder.WaitFor(Other(Case), fcAdded), 0)
          << Case.Name << "\n" << Describe(Recorder.All());
    }
  }
}

TEST_F(FileWatcherTest, OwnFilesAndDotDotNamesAreNeverReported) {
  const std::string Exe = platform::ExecutableName();
  Start();
  const std::string Never[] = {"x.pondixtmp", "docs/y.PONDIXTMP", Exe, "notes..txt"};
  for (const std::string& Name : Never) Folder.Write(Name, "n");
  Folder.Write("tools/" + Exe, "t");
  Folder.Write("cache.pondixtmp/inside.txt", "i");
  Folder.Write(".pondix-trash/docs/a~2026-12-16_101502.txt", "kept");
  Sentinel();
  EXPECT_FALSE(Recorder.Seen(".pondix-trash")) << Describe(Recorder.All());
  EXPECT_FALSE(Recorder.Seen(".pondix-trash/docs/a~2026-12-16_101502.txt"));
  EXPECT_GE(Recorder.WaitForAddOrChange("tools/" + Exe), 0) << Describe(Recorder.All());
  for (const std::string& Name : Never) {
    EXPECT_FALSE(Recorder.Seen(Name)) << Name << "\n" << Describe(Recorder.All());
  }
  // The folder's own name is filtered; what lies inside is an ordinary name.
  EXPECT_FALSE(Recorder.Seen("cache.pondixtmp"));
}

// The trash is not watched, but a file put back from it is a new file here.
TEST_F(FileWatcherTest, FileMovedOutOfTheTrashIsReportedAsAdded) {
  Folder.Write(".pondix-trash/docs/a~2026-12-16_101502.txt", "kept");
  Folder.MakeDir("docs");
  Start();
  fs::rename(ToPath(Folder / ".pondix-trash/docs/a~2026-12-16_101502.txt"),
             ToPath(Folder / "docs/a.txt"));
  EXPECT_GE(Recorder.WaitFor("docs/a.txt", fcAdded), 0) << Describe(Recorder.All());
}

TEST_F(FileWatcherTest, CallbackExceptionCostsALineNotTheWatcher) {
  std::atomic<int> Ticks{0};
  Watcher = std::make_unique<TFileWatcher>(
      Folder.Path(),
      [this](TFileChangeKind Kind, const std::string& Name) {
        Recorder.Add(Kind, Name);
        if (Name == "boom.txt") throw std::runtime_error("test: callback failed");
      },
      nullptr, [&Ticks] { ++Ticks; });
  ASSERT_TRUE(Watcher->Watching());
  Folder.Write("boom.txt", "b");
  ASSERT_GE(Recorder.WaitForAddOrChange("boom.txt"), 0);
  Folder.Write("after.txt", "a");
  EXPECT_GE(Recorder.WaitForAddOrChange("after.txt"), 0) << Describe(Recorder.All());
  // Ticks go on while nothing changes.
  const int Before = Ticks.load();
  EXPECT_TRUE(Eventually([&] { return Ticks.load() > Before + 1; }));
}

// Writes Count empty files f<First>.txt and up: two notices each (created,
// closed). Linux queues 16384 by default, Windows what fits in the watch's
// buffer; the rounds below double the count until notices are lost, so the
// tests do not depend on a machine's setting.
void WriteFlood(const TTempFolder& Folder, int First, int Count) {
  for (int i = First; i < First + Count; ++i) Folder.Write("f" + std::to_string(i) + ".txt", "");
}
constexpr int FloodFiles = 9000, FloodRounds = 3;

// The platform's watch alone, with no periodic look in the way: notices lost
// while nobody reads are reported as an overflow.
TEST(DirectoryWatch, NoticesLostWhileUnreadAreReportedAsOverflow) {
  TTempFolder Folder;
  auto Watch = platform::TDirectoryWatch::Open(Folder.Path());
  ASSERT_TRUE(Watch);
  bool Overflow = false;
  for (int Round = 0, Written = 0; Round < FloodRounds && !Overflow; ++Round) {
    const int Count = FloodFiles << Round;
    WriteFlood(Folder, Written, Count);
    Written += Count;
    std::vector<platform::TDirChange> Changes;
    while (Watch->Wait(100, Changes) == platform::TDirectoryWatch::wrChanges) {
    }
    for (const platform::TDirChange& Change : Changes)
      Overflow = Overflow || Change.Action == platform::TDirChange::dcOverflow;
  }
  EXPECT_TRUE(Overflow);
  // And the watch goes on.
  Folder.Write("after.txt", "a");
  std::vector<platform::TDirChange> Changes;
  EXPECT_TRUE(Eventually([&] {
    Watch->Wait(100, Changes);
    return std::any_of(Changes.begin(), Changes.end(), [](const platform::TDirChange& Change) {
      return Change.Name == "after.txt";
    });
  }));
}

TEST_F(FileWatcherTest, LostNoticesAskForALookAndReportingGoesOn) {
  // While the owner's callback holds the watcher's thread, far more changes
  // pile up than the system keeps for it.
  std::mutex HoldLock;
  std::condition_variable HoldChanged;
  int ReleasedRounds = 0;
  auto ReleaseRound = [&](int Rounds) {
    {
      std::lock_guard<std::mutex> Hold(HoldLock);
      ReleasedRounds = Rounds;
    }
    HoldChanged.notify_all();
  };
  struct TReleaseOnExit {
    std::function<void()> Release;
    ~TReleaseOnExit() { Release(); }
  } Guard{[&] { ReleaseRound(FloodRounds); }};
  Watcher = std::make_unique<TFileWatcher>(
      Folder.Path(),
      [&](TFileChangeKind Kind, const std::string& Name) {
        Recorder.Add(Kind, Name);
        if (Name.rfind("hold-", 0) != 0) return;
        const int Round = Name[5] - '0';
        std::unique_lock<std::mutex> Hold(HoldLock);
        HoldChanged.wait(Hold, [&] { return ReleasedRounds > Round; });
      },
      [this] { ++Missed; });
  ASSERT_TRUE(Watcher->Watching());
  for (int Round = 0, Written = 0; Round < FloodRounds && Missed.load() == 0; ++Round) {
    const std::string Hold = "hold-" + std::to_string(Round) + ".txt";
    Folder.Write(Hold, "h");
    ASSERT_GE(Recorder.WaitForAddOrChange(Hold), 0);
    const int Count = FloodFiles << Round;
    WriteFlood(Folder, Written, Count);
    Written += Count;
    ReleaseRound(Round + 1);
    // Either every notice arrived, up to the last file's, or the loss is told.
    const std::string Last = "f" + std::to_string(Written - 1) + ".txt";
    ASSERT_TRUE(Eventually([&] { return Missed.load() > 0 || Recorder.Seen(Last); }));
  }
  EXPECT_GT(Missed.load(), 0);
  Folder.Write("after.txt", "a");
  EXPECT_GE(Recorder.WaitForAddOrChange("after.txt"), 0);
}

TEST_F(FileWatcherTest, StopEndsTheThreadAndNoCallbackFollows) {
  Start();
  Folder.Write("a.txt", "a");
  ASSERT_GE(Recorder.WaitForAddOrChange("a.txt"), 0);
  Watcher->Stop();
  auto Ended = std::async(std::launch::async, [this] { Watcher->WaitFor(); });
  ASSERT_EQ(Ended.wait_for(ReportTimeout), std::future_status::ready);
  const size_t Count = Recorder.Count();
  // A second watcher on the folder as the witness: once it has reported the
  // write, a watcher still running would have had it too.
  TRecorder Witness;
  TFileWatcher Other(Folder.Path(), [&Witness](TFileChangeKind Kind, const std::string& Name) {
    Witness.Add(Kind, Name);
  });
  ASSERT_TRUE(Other.Watching());
  Folder.Write("b.txt", "b");
  ASSERT_GE(Witness.WaitForAddOrChange("b.txt"), 0) << Describe(Witness.All());
  EXPECT_EQ(Recorder.Count(), Count) << Describe(Recorder.All());
  Watcher.reset();  // Stop and wait again: harmless
}

TEST(FileWatcherOpen, FolderThatCannotBeWatchedReportsNothing) {
  TTempFolder Temp;
  Temp.Write("file.txt", "not a folder");
  for (const std::string& Path : {Temp / "missing", Temp / "file.txt", std::string()}) {
    int Calls = 0;
    TFileWatcher Watcher(Path, [&Calls](TFileChangeKind, const std::string&) { ++Calls; });
    EXPECT_FALSE(Watcher.Watching()) << Path;
    EXPECT_FALSE(Watcher.Incomplete());
    auto Ended = std::async(std::launch::async, [&Watcher] { Watcher.WaitFor(); });
    EXPECT_EQ(Ended.wait_for(ReportTimeout), std::future_status::ready) << Path;
    EXPECT_EQ(Calls, 0);
  }
}

}  // namespace
}  // namespace pondix
