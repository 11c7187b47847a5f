// The trash on a real folder: what a removal or replacement keeps, under
// which name, how long, and how it comes back.
#include "fs/trash.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/types.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/files.h"
#include "changes_seen.h"
#include "links.h"
#include "platform/names.h"
#include "name_case.h"
#include "temp_folder.h"

namespace pondix {
namespace {

namespace fs = std::filesystem;
using testing::TTempFolder;

// 2026-12-16 10:15:02 UTC.
constexpr int64_t Now = 1797416102;
constexpr int64_t Day = 86400;

fs::path PathOf(const std::string& Utf8) {
  return fs::path(std::u8string(Utf8.begin(), Utf8.end()));
}

// Every file of the trash (names relative to it) with its content.
std::map<std::string, std::string> TrashContent(const TTempFolder& Folder) {
  std::map<std::string, std::string> Content;
  std::vector<platform::TTreeItem> Items;
  platform::ListTreeBelow(Folder.Path(), TrashFolderName, Items);
  for (const platform::TTreeItem& Item : Items) {
    if (Item.Info.Kind != platform::TItemInfo::ikFile) continue;
    Content[Item.Name.substr(TrashFolderName.size() + 1)] = Folder.Read(Item.Name);
  }
  return Content;
}

bool Exists(const TTempFolder& Folder, const std::string& Name) {
  return fs::exists(PathOf(Folder / Name));
}

// The UTC stamp of a local date-time written "2026-12-16_101502".
std::string LocalStamp(const std::string& Local) {
  const auto Number = [&](size_t At, size_t Size) { return std::stoi(Local.substr(At, Size)); };
  return TrashStamp(platform::UnixSecondsOfLocal(
      {Number(0, 4), Number(5, 2), Number(8, 2), Number(11, 2), Number(13, 2), Number(15, 2)}));
}

TEST(TrashNames, KeptNameAndBack) {
  const std::string S = "2026-12-16_101502Z";
  EXPECT_EQ(TrashStamp(Now), S);
  const struct {
    std::string Original;
    int Copy;
    std::string Kept;
  } Cases[] = {
      {"docs/report.txt", 1, "docs/report~" + S + ".txt"},
      {"docs/report.txt", 2, "docs/report~" + S + "-2.txt"},
      {"docs/report.txt", 12, "docs/report~" + S + "-12.txt"},
      {"README", 1, "README~" + S},
      {".profile", 1, ".profile~" + S},
      {"a.tar.gz", 1, "a.tar~" + S + ".gz"},
      {"ends.", 1, "ends~" + S + "."},
      {"dir.d/plain", 1, "dir.d/plain~" + S},
      // A name that already looks kept is kept again, and read back whole.
      {"a.b~2026-01-01_000000", 1, "a~" + S + ".b~2026-01-01_000000"},
      {"x~2026-01-01_000000-3", 1, "x~2026-01-01_000000-3~" + S},
  };
  for (const auto& Case : Cases) {
    EXPECT_EQ(KeptName(Case.Original, S, Case.Copy), Case.Kept) << Case.Original;
    TKeptFile Kept;
    ASSERT_TRUE(ParseKeptName(Case.Kept, Kept)) << Case.Kept;
    EXPECT_EQ(Kept.Original, Case.Original) << Case.Kept;
    EXPECT_EQ(Kept.Stamp, S) << Case.Kept;
    EXPECT_EQ(Kept.Copy, Case.Copy) << Case.Kept;
  }
  // Names kept by older versions carry the local time: read as the moment
  // it stands for.
  for (const char* Old :
       {"docs/report~2026-12-16_101502.txt", "docs/report~2026-12-16_101502-3.txt"}) {
    TKeptFile Kept;
    ASSERT_TRUE(ParseKeptName(Old, Kept)) << Old;
    EXPECT_EQ(Kept.Original, "docs/report.txt") << Old;
    EXPECT_EQ(Kept.Stamp, LocalStamp("2026-12-16_101502")) << Old;
  }
  // Names no kept file carries: the user's own files in the trash.
  for (const char* Other :
       {"report.txt", "report~2026-12-16.txt", "~2026-12-16_101502.txt", "a~2026-12-16_101502Y.txt",
        "a~2026-12-16_101502ZZ.txt", "a~2026-12-16_101502-1.txt", "a~2026-12-16_10150x.txt",
        "a~2026-12-16-101502.txt", "a-2026-12-16_101502.txt"}) {
    TKeptFile Kept;
    EXPECT_FALSE(ParseKeptName(Other, Kept)) << Other;
  }
  // Stamps sort as the times they stand for.
  EXPECT_LT(TrashStamp(Now - 1), TrashStamp(Now));
  EXPECT_LT(TrashStamp(Now - 40 * Day), TrashStamp(Now));
}

// A kept name never passes the 255 bytes a disk takes: a long leaf's stem is
// cut, not inside a character, and a digest of the whole leaf keeps two
// long names apart.
TEST(TrashNames, LongNamesAreShortenedApart) {
  const std::string S = "2026-12-16_101502Z";
  const std::string Long249 = std::string(245, 'n') + ".txt";
  const std::string Other249 = std::string(244, 'n') + "m.txt";
  const std::string Umlauts = "d/" + std::string(3, 'x') + [] {
    std::string Text;
    for (int i = 0; i < 125; ++i) Text += "\xC3\xA4";  // ä, two bytes each
    return Text;
  }();
  const std::string LongExtension = std::string(200, 'a') + "." + std::string(54, 'e');
  const struct {
    std::string Original;
    int Copy;
  } Cases[] = {{Long249, 1}, {Long249, 2}, {Other249, 1}, {"dir/" + Long249, 12},
               {Umlauts, 1}, {LongExtension, 1}, {std::string(255, 'z'), 3}};
  std::set<std::string> Seen;
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Original.substr(0, 20) + " copy " + std::to_string(Case.Copy));
    const std::string Kept = KeptName(Case.Original, S, Case.Copy);
    const std::string Leaf = Kept.substr(Kept.rfind('/') + 1);
    EXPECT_LE(Leaf.size(), 255u);
    EXPECT_TRUE(Seen.insert(Kept).second);
    // Whole characters only: the cut never leaves half of one.
    const std::string Stem = Leaf.substr(0, Leaf.find('~'));
    EXPECT_TRUE(Stem.empty() || (static_cast<unsigned char>(Stem.back()) & 0xC0) != 0xC0);
    TKeptFile Parsed;
    ASSERT_TRUE(ParseKeptName(Kept, Parsed)) << Kept;
    EXPECT_EQ(Parsed.Stamp, S);
    EXPECT_EQ(Parsed.Copy, Case.Copy);
  }
  // A name that fits stays as it was.
  const std::string Fits = std::string(255 - 1 - S.size(), 'f');
  EXPECT_EQ(KeptName(Fits, S), Fits + "~" + S);
}

TEST(TrashNames, LocalDateTimes) {
  const platform::TLocalDateTime Local = platform::LocalDateTimeOf(Now);
  char Today[16];
  std::snprintf(Today, sizeof(Today), "%04d-%02d-%02d", Local.Year, Local.Month, Local.Day);
  const struct {
    const char* Text;
    const char* Stamp;  // nullptr: not a date-time
  } Cases[] = {
      {"2026-12-16", "2026-12-16_000000"},
      {"2026-12-16 10:15", "2026-12-16_101500"},
      {"2026-12-16 10:15:02", "2026-12-16_101502"},
      {"2026-12-16T10:15", "2026-12-16_101500"},
      {"2026-12-16_101502", "2026-12-16_101502"},
      {" 2026-12-16 0915 ", "2026-12-16_091500"},
      {"2026-13-01", nullptr},
      {"2026-12-16 24:00", nullptr},
      {"2026-12-16 10:60", nullptr},
      {"2026-12-16 10:1", nullptr},
      {"2026-12-16x10:15", nullptr},
      {"16.12.2026", nullptr},
      {"yesterday", nullptr},
      {"", nullptr},
  };
  for (const auto& Case : Cases) {
    std::string Stamp;
    EXPECT_EQ(ParseLocalDateTime(Case.Text, Now, Stamp), Case.Stamp != nullptr) << Case.Text;
    if (Case.Stamp) {
      EXPECT_EQ(Stamp, LocalStamp(Case.Stamp)) << Case.Text;
    }
  }
  std::string Stamp;
  ASSERT_TRUE(ParseLocalDateTime("10:15", Now, Stamp));
  EXPECT_EQ(Stamp, LocalStamp(std::string(Today) + "_101500"));
}

TEST(TrashNames, OnlyTheRootTrashIsTheTrash) {
  const struct {
    const char* Name;
    bool Trash;
  } Cases[] = {
      {".pondix-trash", true},         {".pondix-trash/a.txt", true},
      {".Pondix-TRASH/docs/b", true},  {"docs/.pondix-trash", false},
      {"docs/.pondix-trash/a", false}, {".pondix-trashcan", false},
      {".pondix-trash.txt", false},    {"pondix-trash", false},
  };
  for (const auto& Case : Cases) EXPECT_EQ(IsTrashName(Case.Name), Case.Trash) << Case.Name;
}

// The program's own folders: the trash at the root, a state folder at any
// depth (a folder synced on its own inside this one has its own).
TEST(TrashNames, OwnFoldersAreTheRootTrashAndEveryStateFolder) {
  const struct {
    const char* Name;
    bool Own;
  } Cases[] = {
      {".pondix-trash/a.txt", true},       {"docs/.pondix-trash/a", false},
      {".pondix-state", true},             {".pondix-state/state.db", true},
      {"sub/.Pondix-State/state.db", true}, {"a/b/.pondix-state", true},
      {".pondix-statement", false},        {"sub/.pondix-state.txt", false},
      {"my.pondix-state/x", false},        {"", false},
  };
  for (const auto& Case : Cases) EXPECT_EQ(IsOwnFolderName(Case.Name), Case.Own) << Case.Name;
}

class TrashTest : public ::testing::Test {
 protected:
  TTempFolder Folder;
  TTrash Trash{Folder.Path()};

  // A download's finished temporary file beside Name.
  std::string Temp(const std::string& Content) {
    Folder.Write("docs/.new.pondixtmp", Content);
    return "docs/.new.pondixtmp";
  }
};

TEST_F(TrashTest, RemovedFileIsMovedThereWithItsRemovalTime) {
  Folder.Write("docs/report.txt", "old bytes");
  EXPECT_TRUE(Trash.RemoveFile("docs/report.txt", Now));
  EXPECT_FALSE(Exists(Folder, "docs/report.txt"));
  const std::map<std::string, std::string> Expected = {
      {KeptName("docs/report.txt", TrashStamp(Now)), "old bytes"}};
  EXPECT_EQ(TrashContent(Folder), Expected);
  // Nothing there, or not a file: nothing happens.
  Folder.MakeDir("docs/sub");
  EXPECT_FALSE(Trash.RemoveFile("missing.txt", Now));
  EXPECT_FALSE(Trash.RemoveFile("docs/sub", Now));
  EXPECT_TRUE(fs::is_directory(PathOf(Folder / "docs/sub")));
  EXPECT_EQ(TrashContent(Folder).size(), 1u);
}

// Where hard links are possible and where they are not (a FAT volume), a
// replace keeps the old bytes and leaves the new file in place.
TEST_F(TrashTest, ReplacedFileKeepsItsOldVersion) {
  for (bool Links : {true, false}) {
    SCOPED_TRACE(Links ? "hard link" : "move, then install");
    fs::remove_all(PathOf(Folder / std::string(TrashFolderName)));
    Trash.UseLinks = Links;
    Folder.Write("docs/report.txt", "old bytes");
    Trash.Replace(Temp("new bytes"), "docs/report.txt", Now);
    EXPECT_EQ(Folder.Read("docs/report.txt"), "new bytes");
    EXPECT_FALSE(Exists(Folder, "docs/.new.pondixtmp"));
    const std::map<std::string, std::string> Expected = {
        {KeptName("docs/report.txt", TrashStamp(Now)), "old bytes"}};
    EXPECT_EQ(TrashContent(Folder), Expected);
  }
  // Nothing to keep: a plain install.
  Trash.Replace(Temp("first"), "docs/fresh.txt", Now);
  EXPECT_EQ(Folder.Read("docs/fresh.txt"), "first");
  EXPECT_EQ(TrashContent(Folder).size(), 1u);
}

// What the trash takes in is remembered with its size and time as it was
// kept, newest first, so that the same content wanted under another name
// is found there; nothing is remembered of what was not kept.
TEST_F(TrashTest, RecentKeepsTellWhereEachKeptFileWent) {
  TRecentKeeps Recent;
  Trash.Recent = &Recent;
  Folder.Write("docs/report.txt", "old bytes");
  ASSERT_TRUE(platform::SetFileModifiedUnix(Folder / "docs/report.txt", 5000));
  ASSERT_TRUE(Trash.RemoveFile("docs/report.txt", Now));
  Folder.Write("docs/notes.txt", "older notes");
  ASSERT_TRUE(platform::SetFileModifiedUnix(Folder / "docs/notes.txt", 6000));
  Trash.Replace(Temp("new notes"), "docs/notes.txt", Now);
  EXPECT_FALSE(Trash.RemoveFile("missing.txt", Now));
  Trash.Replace(Temp("first"), "docs/fresh.txt", Now);

  const auto Kept = Recent.Select([](const TRecentKeeps::TKept&) { return true; });
  ASSERT_EQ(Kept.size(), 2u);
  const std::string InTrash = std::string(TrashFolderName) + "/";
  EXPECT_EQ(Kept[0].Kept, InTrash + KeptName("docs/notes.txt", TrashStamp(Now)));
  EXPECT_EQ(Kept[0].Info.Size, 11);
  EXPECT_EQ(Kept[0].Info.ModifiedUnix, 6000);
  EXPECT_EQ(Kept[0].Original, "docs/notes.txt");
  EXPECT_EQ(Kept[1].Kept, InTrash + KeptName("docs/report.txt", TrashStamp(Now)));
  EXPECT_EQ(Kept[1].Original, "docs/report.txt");
  EXPECT_EQ(Kept[1].Info.ModifiedUnix, 5000);
  for (const auto& Item : Kept) EXPECT_TRUE(Exists(Folder, Item.Kept)) << Item.Kept;
}

// The old version gets its second name before the new file takes its
// place in one step: the name never goes missing, for a reader or for a
// watcher that would announce a deletion. Without hard links it does leave
// for a moment, which the same watch must see.
TEST_F(TrashTest, ReplacedFileNeverLeavesItsPlace) {
  const std::string Name = "docs/report.txt";
  for (bool Links : {true, false}) {
    SCOPED_TRACE(Links ? "hard link" : "move, then install");
    Trash.UseLinks = Links;
    Folder.Write(Name, "old bytes");
    const std::string TempName = Temp("new bytes");
    const std::vector<platform::TDirChange> Changes = testing::ChangesUntilPlaced(
        Folder.Path(), [&] { Trash.Replace(TempName, Name, Now); }, Name);
    EXPECT_EQ(testing::LeftItsPlace(Changes, Name), !Links);
    EXPECT_EQ(Folder.Read(Name), "new bytes");
  }
  EXPECT_EQ(TrashContent(Folder).size(), 2u);
}

TEST_F(TrashTest, RemovalsOfOneNameInOneSecondDoNotCollide) {
  Folder.Write("a.txt", "first");
  ASSERT_TRUE(Trash.RemoveFile("a.txt", Now));
  Folder.Write("a.txt", "second");
  Trash.Replace(Temp("third"), "a.txt", Now);
  Trash.UseLinks = false;
  Trash.Replace(Temp("fourth"), "a.txt", Now);
  ASSERT_TRUE(Trash.RemoveFile("a.txt", Now));
  const std::string S = TrashStamp(Now);
  const std::map<std::string, std::string> Expected = {
      {KeptName("a.txt", S, 1), "first"},
      {KeptName("a.txt", S, 2), "second"},
      {KeptName("a.txt", S, 3), "third"},
      {KeptName("a.txt", S, 4), "fourth"},
  };
  EXPECT_EQ(TrashContent(Folder), Expected);
}

// The sweep, or a --restore beside a running peer, removes every trash
// folder it finds empty, also one a keep has just made for the file it is
// about to put there. Each keep of a table case runs while such a clean-up
// goes on and on: none may fail, and every file must be kept.
TEST_F(TrashTest, KeepsWhileEmptyTrashFoldersAreSweptAway) {
  const struct {
    const char* Name;
    bool Replace;
    bool Links;
  } Cases[] = {
      {"removal", false, true}, {"replace, hard link", true, true}, {"replace, move", true, false}};
  constexpr int Files = 150;
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Trash.UseLinks = Case.Links;
    std::atomic<bool> Done{false};
    std::thread Sweeper([&] {
      for (int Round = 0; !Done; ++Round) {
        if (Round % 2 == 0) {
          PurgeTrash(Folder.Path(), 30, Now);
        } else {
          RestoreFromTrash(Folder.Path(), TrashStamp(Now + Day), Now);
        }
      }
    });
    int Failed = 0;
    for (int i = 0; i < Files; ++i) {
      const std::string Name = std::string(Case.Name).substr(0, 3) + std::to_string(i) + "/x/f.txt";
      Folder.Write(Name, "old");
      try {
        if (Case.Replace) {
          Folder.Write(Name + ".pondixtmp", "new");
          Trash.Replace(Name + ".pondixtmp", Name, Now);
        } else {
          Trash.RemoveFile(Name, Now);
        }
      } catch (const platform::TError& E) {
        if (++Failed == 1) ADD_FAILURE() << E.what();
      }
    }
    Done = true;
    Sweeper.join();
    EXPECT_EQ(Failed, 0);
    EXPECT_EQ(TrashContent(Folder).size(), size_t(Files));
    fs::remove_all(PathOf(Folder / std::string(TrashFolderName)));
  }
}

// Two moves to one free name at the same moment, as two keeps of one name in
// one second or a restore beside a keep make them: one takes the name, the
// other finds it taken, and no file is ever replaced. Also the way taken
// where the system has no move that refuses a taken name.
TEST(TrashMoves, NoMoveReplacesAFileThatCameInTheSameMoment) {
  for (bool Fallback : {false, true}) {
    SCOPED_TRACE(Fallback ? "without renameat2" : "as the system offers");
    platform::PretendNoRenameat2(Fallback);
    TTempFolder Folder;
    constexpr int Rounds = 400;
    int Lost = 0;
    for (int i = 0; i < Rounds; ++i) {
      const std::string Target = "t" + std::to_string(i);
      Folder.Write("a" + std::to_string(i), "a");
      Folder.Write("b" + std::to_string(i), "b");
      std::atomic<int> Ready{0};
      bool MovedA = false, MovedB = false;
      auto Move = [&](const std::string& From, bool& Moved) {
        ++Ready;
        while (Ready < 2) {
        }
        Moved = platform::MoveBelow(Folder.Path(), From, Target);
      };
      std::thread A(Move, "a" + std::to_string(i), std::ref(MovedA));
      Move("b" + std::to_string(i), MovedB);
      A.join();
      // Exactly one moved; the other file is where it was.
      if (MovedA == MovedB) ++Lost;
      if (!Exists(Folder, (MovedA ? "b" : "a") + std::to_string(i))) ++Lost;
      if (Folder.Read(Target) != (MovedA ? "a" : "b")) ++Lost;
    }
    platform::PretendNoRenameat2(false);
    EXPECT_EQ(Lost, 0);
  }
}

// A removal takes one version: a write in the moment between the look and
// the move (the user saving as a peer's deletion arrives) leaves the file
// in place, and a new file that took the name after the move stays there
// beside the kept one.
TEST_F(TrashTest, AWriteBetweenTheLookAndTheMoveIsNotRemoved) {
  const struct {
    const char* Case;
    int Days;
    bool WriteFirst;       // the file is written just after the look
    bool NewFileAtName;    // and a new one takes its name after the move
    TTrash::TRemoved Result;
    const char* AtName;    // what the name then holds; "" none
    size_t KeptFiles;
  } Cases[] = {
      {"unchanged", 30, false, false, TTrash::rmRemoved, "", 1},
      {"written", 30, true, false, TTrash::rmChanged, "v1 and more", 0},
      {"written, then a new file", 30, true, true, TTrash::rmChanged, "new file", 1},
      {"trash off, unchanged", 0, false, false, TTrash::rmRemoved, "", 0},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Case);
    fs::remove_all(PathOf(Folder / std::string(TrashFolderName)));
    Trash.Days = Case.Days;
    Folder.Write("docs/a.txt", "v1");
    int Calls = 0;
    const auto Still = [&](const platform::TItemInfo& Info) {
      const bool Same = Info.Size == 2;
      if (++Calls == 1 && Case.WriteFirst) Folder.Write("docs/a.txt", "v1 and more");
      if (Calls == 2 && Case.NewFileAtName) Folder.Write("docs/a.txt", "new file");
      return Same;
    };
    EXPECT_EQ(Trash.RemoveVersion("docs/a.txt", Still, Now), Case.Result);
    if (*Case.AtName) {
      EXPECT_EQ(Folder.Read("docs/a.txt"), Case.AtName);
    } else {
      EXPECT_FALSE(Exists(Folder, "docs/a.txt"));
    }
    EXPECT_EQ(TrashContent(Folder).size(), Case.KeptFiles);
  }
  // A version other than the one asked about is not touched at all.
  Trash.Days = 30;
  Folder.Write("b.txt", "b");
  EXPECT_EQ(Trash.RemoveVersion("b.txt", [](const platform::TItemInfo&) { return false; }, Now),
            TTrash::rmChanged);
  EXPECT_EQ(Folder.Read("b.txt"), "b");
  EXPECT_EQ(Trash.RemoveVersion("none.txt", nullptr, Now), TTrash::rmNoFile);
}

TEST_F(TrashTest, DaysZeroKeepsNothing) {
  Trash.Days = 0;
  Folder.Write("a.txt", "a");
  Folder.Write("docs/b.txt", "old");
  EXPECT_TRUE(Trash.RemoveFile("a.txt", Now));
  Trash.Replace(Temp("new"), "docs/b.txt", Now);
  EXPECT_FALSE(Exists(Folder, "a.txt"));
  EXPECT_EQ(Folder.Read("docs/b.txt"), "new");
  EXPECT_FALSE(Exists(Folder, std::string(TrashFolderName)));
}

// A file that cannot be kept is neither deleted nor replaced, and the error
// names it.
TEST_F(TrashTest, WhatCannotBeKeptStaysInPlace) {
  Folder.Write(std::string(TrashFolderName), "a file where the trash should be");
  Folder.Write("docs/report.txt", "old bytes");
  const std::string TempName = Temp("new bytes");
  for (bool Links : {true, false}) {
    Trash.UseLinks = Links;
    try {
      Trash.Replace(TempName, "docs/report.txt", Now);
      ADD_FAILURE() << "replaced without keeping";
    } catch (const platform::TVolumeError&) {
      ADD_FAILURE() << "one file's failure must not end the run";
    } catch (const platform::TError& E) {
      EXPECT_NE(std::string(E.what()).find("docs/report.txt"), std::string::npos) << E.what();
    }
    EXPECT_EQ(Folder.Read("docs/report.txt"), "old bytes");
  }
  EXPECT_THROW(Trash.RemoveFile("docs/report.txt", Now), platform::TError);
  EXPECT_EQ(Folder.Read("docs/report.txt"), "old bytes");
}

TEST_F(TrashTest, RetentionByAgeAndEmptyFoldersGo) {
  for (const auto& [Name, Age] : std::vector<std::pair<std::string, int64_t>>{
           {"old.txt", 31 * Day}, {"deep/er/old.txt", 40 * Day}, {"recent.txt", 29 * Day}}) {
    Folder.Write(Name, Name);
    ASSERT_TRUE(Trash.RemoveFile(Name, Now - Age));
  }
  // A file the trash did not make is the user's: it stays.
  Folder.Write(std::string(TrashFolderName) + "/mine.txt", "mine");

  const TTrashPurge Purge = PurgeTrash(Folder.Path(), 30, Now);
  EXPECT_EQ(Purge.Removed, 2);
  EXPECT_EQ(Purge.Failed, 0);
  EXPECT_EQ(Purge.Left, 2);
  const std::map<std::string, std::string> Expected = {
      {KeptName("recent.txt", TrashStamp(Now - 29 * Day)), "recent.txt"}, {"mine.txt", "mine"}};
  EXPECT_EQ(TrashContent(Folder), Expected);
  EXPECT_FALSE(Exists(Folder, std::string(TrashFolderName) + "/deep"));

  int64_t Others = 0;
  EXPECT_EQ(ListTrash(Folder.Path(), &Others).size(), 1u);
  EXPECT_EQ(Others, 1);
  // Emptied entirely, the trash folder goes too.
  fs::remove(PathOf(Folder / (std::string(TrashFolderName) + "/mine.txt")));
  EXPECT_EQ(PurgeTrash(Folder.Path(), 1, Now).Removed, 1);
  EXPECT_FALSE(Exists(Folder, std::string(TrashFolderName)));
}

TEST_F(TrashTest, RestorePutsBackTheNewestVersionNeverOverAFile) {
  const int64_t Since = Now - 3600;
  auto Removed = [&](const std::string& Name, const std::string& Content, int64_t When) {
    Folder.Write(Name, Content);
    ASSERT_TRUE(Trash.RemoveFile(Name, When));
  };
  Removed("a.txt", "a, older", Now - 600);
  Removed("a.txt", "a, newest", Now - 60);
  Removed("sub/deeper/c.txt", "c", Now - 60);
  Removed("b.txt", "b, kept", Now - 60);
  Folder.Write("b.txt", "b, made again");
  Removed("before.txt", "removed earlier", Since - 1);

  const TRestoreReport Report = RestoreFromTrash(Folder.Path(), TrashStamp(Since), Now + 5);
  std::vector<std::string> Restored, Left;
  for (const TKeptFile& File : Report.Restored) Restored.push_back(File.Original);
  for (const auto& [File, Why] : Report.Left) Left.push_back(File.Original);
  EXPECT_EQ(Restored, (std::vector<std::string>{"a.txt", "sub/deeper/c.txt"}));
  EXPECT_EQ(Left, std::vector<std::string>{"b.txt"});

  EXPECT_EQ(Folder.Read("a.txt"), "a, newest");
  EXPECT_EQ(Folder.Read("sub/deeper/c.txt"), "c");
  EXPECT_EQ(Folder.Read("b.txt"), "b, made again");
  // Restored files carry the time of restoring: a running peer passes them on.
  EXPECT_EQ(platform::StatBelow(Folder.Path(), "a.txt").ModifiedUnix, Now + 5);
  EXPECT_FALSE(Exists(Folder, "before.txt"));
  const std::map<std::string, std::string> Expected = {
      {KeptName("a.txt", TrashStamp(Now - 600)), "a, older"},
      {KeptName("b.txt", TrashStamp(Now - 60)), "b, kept"},
      {KeptName("before.txt", TrashStamp(Since - 1)), "removed earlier"}};
  EXPECT_EQ(TrashContent(Folder), Expected);
  EXPECT_FALSE(Exists(Folder, std::string(TrashFolderName) + "/sub"));
}

// The trash folder, or a folder in it, that is a link to elsewhere (a
// directory link or a junction): nothing is kept, purged or restored
// through it, and the files in the synced folder stay where they are.
TEST_F(TrashTest, LinksInTheTrashAreNeverFollowed) {
  const std::string Root(TrashFolderName);
  const std::string KeptThere = KeptName("report.txt", TrashStamp(Now - 40 * Day));
  const struct {
    const char* Name;
    std::string Link;  // inside the folder, to the outside folder
    bool Junction;
  } Cases[] = {
      {"the trash is a link", Root, false},
      {"a folder in the trash is a link", Root + "/docs", false},
      {"the trash is a junction", Root, true},
  };
  int Ran = 0;
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TTempFolder Here, Outside;
    const TTrash Kept{Here.Path()};
    // What the outside holds looks like kept files, old enough to purge.
    Outside.Write(KeptThere, "outside, top");
    Outside.Write("docs/" + KeptThere, "outside");
    if (Case.Link != Root) Here.MakeDir(Root);
    const std::string Target = Case.Link == Root ? Outside.Path() : Outside / "docs";
    if (!(Case.Junction ? testing::MakeJunction(Target, Here / Case.Link)
                        : testing::MakeLink(Target, Here / Case.Link, true))) {
      continue;
    }
    ++Ran;
    Here.Write("docs/report.txt", "old bytes");
    Here.Write("docs/.new.pondixtmp", "new bytes");
    EXPECT_THROW(Kept.RemoveFile("docs/report.txt", Now), platform::TError);
    EXPECT_THROW(Kept.Replace("docs/.new.pondixtmp", "docs/report.txt", Now), platform::TError);
    EXPECT_EQ(Here.Read("docs/report.txt"), "old bytes");
    EXPECT_EQ(PurgeTrash(Here.Path(), 30, Now).Removed, 0);
    EXPECT_TRUE(ListTrash(Here.Path()).empty());
    const TRestoreReport Report = RestoreFromTrash(Here.Path(), TrashStamp(0), Now);
    EXPECT_TRUE(Report.Restored.empty());
    EXPECT_TRUE(Report.Left.empty());
    EXPECT_FALSE(Exists(Here, "report.txt"));
    // The outside is as it was.
    EXPECT_EQ(Outside.Read(KeptThere), "outside, top");
    EXPECT_EQ(Outside.Read("docs/" + KeptThere), "outside");
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(PathOf(Outside.Path())),
                            fs::recursive_directory_iterator()),
              3);
  }
  if (Ran == 0) GTEST_SKIP() << "cannot make links here";
}

// Where the disk tells letter case apart, Notes.txt and NOTES.txt are two
// files: each comes back.
TEST_F(TrashTest, RestoreBringsBackEachOfACasePair) {
  if (platform::FoldsLetterCase(Folder.Path())) GTEST_SKIP() << "this disk folds letter case";
  const TNameCaseFor Exact(false);
  for (const char* Name : {"Notes.txt", "NOTES.txt"}) {
    Folder.Write(Name, Name);
    ASSERT_TRUE(Trash.RemoveFile(Name, Now - 60));
  }
  const TRestoreReport Report = RestoreFromTrash(Folder.Path(), TrashStamp(Now - 3600), Now);
  EXPECT_EQ(Report.Restored.size(), 2u);
  EXPECT_TRUE(Report.Left.empty());
  EXPECT_EQ(Folder.Read("Notes.txt"), "Notes.txt");
  EXPECT_EQ(Folder.Read("NOTES.txt"), "NOTES.txt");
}

// A file whose kept name would pass 255 bytes is still kept when deleted
// or replaced, and comes back under its whole name.
TEST_F(TrashTest, ALongNameIsKeptAndRestoredWhole) {
  const std::string Name = "docs/" + std::string(245, 'l') + ".txt";  // a 249-byte leaf
  Folder.Write(Name, "first");
  Trash.Replace(Temp("second"), Name, Now - 120);
  EXPECT_EQ(Folder.Read(Name), "second");
  ASSERT_TRUE(Trash.RemoveFile(Name, Now - 60));
  EXPECT_FALSE(Exists(Folder, Name));
  int64_t Others = 0;
  const std::vector<TKeptFile> Kept = ListTrash(Folder.Path(), &Others);
  ASSERT_EQ(Kept.size(), 2u);
  EXPECT_EQ(Others, 0);
  for (const TKeptFile& File : Kept) EXPECT_EQ(File.Original, Name);

  const TRestoreReport Report = RestoreFromTrash(Folder.Path(), TrashStamp(Now - 3600), Now);
  ASSERT_EQ(Report.Restored.size(), 1u);
  EXPECT_EQ(Folder.Read(Name), "second");
  // The older version stays, and its name file with it; once it is purged,
  // the name file goes too, and the trash with them.
  EXPECT_EQ(ListTrash(Folder.Path()).size(), 1u);
  EXPECT_EQ(ListTrash(Folder.Path())[0].Original, Name);
  const TTrashPurge Purged = PurgeTrash(Folder.Path(), 1, Now + 3 * Day);
  EXPECT_EQ(Purged.Removed, 1);
  EXPECT_FALSE(Exists(Folder, std::string(TrashFolderName)));
}

}  // namespace
}  // namespace pondix
