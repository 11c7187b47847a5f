// The trash on a real folder: what a removal or replacement keeps, under
// which name, how long, and how it comes back.
#include "fs/trash.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/types.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/names.h"
#include "name_case.h"
#include "temp_folder.h"

namespace pondix {
namespace {

namespace fs = std::filesystem;
using testing::TTempFolder;

// 2026-12-16 10:15:02 UTC; stamps are local, so tests compare with TrashStamp.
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

TEST(TrashNames, KeptNameAndBack) {
  const std::string S = "2026-12-16_101502";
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
  // Names no kept file carries: the user's own files in the trash.
  for (const char* Other : {"report.txt", "report~2026-12-16.txt", "~2026-12-16_101502.txt",
                            "a~2026-12-16_101502-1.txt", "a~2026-12-16_10150x.txt",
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
  const std::string S = "2026-12-16_101502";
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
  const std::string Fits = std::string(237, 'f');
  EXPECT_EQ(KeptName(Fits, S), Fits + "~" + S);
}

TEST(TrashNames, LocalDateTimes) {
  const std::string Today = TrashStamp(Now).substr(0, 10);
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
      EXPECT_EQ(Stamp, Case.Stamp) << Case.Text;
    }
  }
  std::string Stamp;
  ASSERT_TRUE(ParseLocalDateTime("10:15", Now, Stamp));
  EXPECT_EQ(Stamp, Today + "_101500");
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
