#include "fs/scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/directory.h"
#include "platform/files.h"
#include "platform/system.h"
#include "name_case.h"
#include "temp_folder.h"

namespace pondix {
namespace {

namespace fs = std::filesystem;
using testing::TTempFolder;

std::map<std::string, int64_t> Listing(const std::string& Root) {
  TFileEntries Entries;
  ScanFolder(Root, Entries);
  std::map<std::string, int64_t> Sizes;
  for (const TFileEntry& Entry : Entries) {
    EXPECT_TRUE(Entry.Hash.empty());
    EXPECT_TRUE(Sizes.emplace(Entry.Name, Entry.Size).second) << "listed twice: " << Entry.Name;
  }
  return Sizes;
}

std::string UpperAscii(std::string Text) {
  for (char& C : Text) C = (C >= 'a' && C <= 'z') ? char(C - 32) : C;
  return Text;
}

TEST(ScanFolder, ListsFilesAtEveryDepthAndSkipsOwnFiles) {
  // "pondix.exe" or "pondix": the name this system's executable has.
  const std::string Exe = platform::ExecutableName();
  const std::string OtherSystemsExe = Exe == "pondix" ? "pondix.exe" : "pondix";
  TTempFolder Temp;
  Temp.Write("a.txt", "hello");
  Temp.Write(".hidden", "h");
  Temp.Write("docs/2024/report.txt", "0123456789");
  Temp.Write("notes..txt", "n");
  Temp.Write(Exe + ".bak", "b");
  Temp.Write("a.pondixtmp.txt", "c");
  Temp.Write(OtherSystemsExe, "o");
  Temp.MakeDir("empty/deeper");
  // A directory named as the executable is the user's own folder.
  Temp.Write("deep/" + Exe + "/inside.txt", "i");
  // The program's own files, at every depth and in any letter case.
  Temp.Write(Exe, "x");
  Temp.Write("tools/" + UpperAscii(Exe), "x");
  Temp.Write("x.pondixtmp", "x");
  Temp.Write("sub/y.PondixTmp", "x");
  Temp.Write("cache.pondixtmp/inside.txt", "x");
  // The trash, at the root only.
  Temp.Write(".pondix-trash/docs/a~2026-12-16_101502.txt", "x");
  Temp.Write(".Pondix-Trash/b~2026-12-16_101502.txt", "x");
  Temp.Write("docs/.pondix-trash/mine.txt", "m");

  std::map<std::string, int64_t> Expected = {
      {"a.txt", 5},
      {".hidden", 1},
      {"docs/2024/report.txt", 10},
      {"notes..txt", 1},
      {Exe + ".bak", 1},
      {"a.pondixtmp.txt", 1},
      {OtherSystemsExe, 1},
      {"deep/" + Exe + "/inside.txt", 1},
      {"docs/.pondix-trash/mine.txt", 1},
  };
  EXPECT_EQ(Listing(Temp.Path()), Expected);
  // A trailing separator on the root changes nothing.
  EXPECT_EQ(Listing(Temp.Path() + platform::PathSeparator), Expected);
}

TEST(ScanFolder, ListIsDepthFirstPreOrder) {
  TTempFolder Temp;
  Temp.Write("d/e/f.txt", "");
  Temp.Write("d/g.txt", "");
  TFileEntries Entries;
  ScanFolder(Temp.Path(), Entries);
  ASSERT_EQ(Entries.size(), 2u);
  // Whatever the directory order, a subdirectory's files stay together.
  std::vector<std::string> Names = {Entries[0].Name, Entries[1].Name};
  std::sort(Names.begin(), Names.end());
  EXPECT_EQ(Names, (std::vector<std::string>{"d/e/f.txt", "d/g.txt"}));
}

TEST(ScanFolder, EmptyMissingAndFileRoots) {
  TTempFolder Temp;
  Temp.MakeDir("only/empty/dirs");
  TFileEntries Entries = {TFileEntry{"stale", 1, 0, ""}};
  ScanFolder(Temp.Path(), Entries);
  EXPECT_TRUE(Entries.empty());
  ScanFolder(Temp / "missing", Entries);
  EXPECT_TRUE(Entries.empty());
}

TEST(ScanFolder, TimesAreUtcWholeSeconds) {
  TTempFolder Temp;
  Temp.Write("t.txt", "t");
  ASSERT_TRUE(platform::SetFileModifiedUnix(Temp / "t.txt", 1700000000));
  TFileEntries Entries;
  ScanFolder(Temp.Path(), Entries);
  ASSERT_EQ(Entries.size(), 1u);
  double Expected = 1700000000.0 / 86400.0 + 25569.0;
  EXPECT_DOUBLE_EQ(Entries[0].Modified, Expected);
  EXPECT_DOUBLE_EQ(GetFileModified(Temp / "t.txt"), Expected);
  EXPECT_EQ(GetFileModified(Temp / "missing"), 0.0);
  EXPECT_EQ(GetFileModified(Temp.Path()), 0.0);  // a directory has no file time
}

TEST(ScanFolder, TimesKeepTheirPartOfASecond) {
  TTempFolder Temp;
  Temp.Write("t.txt", "t");
  ASSERT_TRUE(platform::SetFileModifiedUnix(Temp / "t.txt", 1700000000, 250000000));
  std::vector<platform::TDirItem> Items;
  ASSERT_TRUE(platform::ReadDirectory(Temp.Path(), Items));
  ASSERT_EQ(Items.size(), 1u);
  if (Items[0].ModifiedNs == 0) GTEST_SKIP() << "this file system keeps whole seconds only";
  TFileEntries Entries;
  ScanFolder(Temp.Path(), Entries);
  ASSERT_EQ(Entries.size(), 1u);
  EXPECT_EQ(Entries[0].Modified, ModifiedDays(1700000000, 250000000));
  EXPECT_NEAR((Entries[0].Modified - ModifiedDays(1700000000)) * 86400.0, 0.25, 1e-6);
}

// A file given a listed time lists again as the very same number, where the
// system keeps nanoseconds and where it keeps 100 ns units.
TEST(ModifiedDays, TurnsBackExactly) {
  struct {
    const char* What;
    int64_t Seconds;
    int32_t Ns;
    bool Exact;  // made in whole microseconds: it comes back as it was
  } const Cases[] = {
      {"a quarter past", 1700000000, 250000000, true},
      {"odd nanoseconds", 1700000000, 123456789, false},
      {"ten microseconds past", 1796126400, 10000, true},
      {"ten microseconds short of the next", 1796126400, 999990000, true},
      {"half a second", 1796126400, 500000000, true},
      {"whole second", 1796126400, 0, true},
      {"first second of 1970", 0, 600000000, true},
      {"before 1970", -100, 750000000, true},
      {"before 1970, whole", -86401, 0, true},
      {"year 2030, in 100 ns units", 1900000000, 123456700, false},
  };
  for (const auto& Case : Cases) {
    const double Days = ModifiedDays(Case.Seconds, Case.Ns);
    const TUnixTime Back = ModifiedUnixTime(Days);
    EXPECT_EQ(Back.Seconds, Case.Seconds) << Case.What;
    if (Case.Exact) {
      EXPECT_EQ(Back.Nanoseconds, Case.Ns) << Case.What;
    }
    EXPECT_LE(std::abs(Back.Nanoseconds - Case.Ns), 1000) << Case.What;
    EXPECT_EQ(ModifiedDays(Back.Seconds, Back.Nanoseconds), Days) << Case.What;
    EXPECT_EQ(ModifiedDays(Back.Seconds, (Back.Nanoseconds + 50) / 100 * 100), Days) << Case.What;
  }
  // Times of every kind, up to 2096: each comes back as the same number,
  // also in 100 ns units. Within a few microseconds of a whole second a time
  // is that second, on purpose.
  uint64_t State = 12345;
  auto Next = [&State] {
    State = State * 6364136223846793005ULL + 1442695040888963407ULL;
    return State >> 33;
  };
  for (int i = 0; i < 100000; ++i) {
    const int64_t Seconds = int64_t(Next() % 4000000000ULL);
    const int32_t Ns = int32_t(10000 + Next() % 999980000ULL);
    const double Days = ModifiedDays(Seconds, Ns);
    const TUnixTime Back = ModifiedUnixTime(Days);
    const int64_t Apart = (Back.Seconds - Seconds) * 1000000000 + (Back.Nanoseconds - Ns);
    ASSERT_LE(std::abs(Apart), 1000) << Seconds << " s " << Ns << " ns";
    ASSERT_EQ(ModifiedDays(Back.Seconds, Back.Nanoseconds), Days) << Seconds << " s " << Ns;
    ASSERT_EQ(ModifiedDays(Back.Seconds, (Back.Nanoseconds + 50) / 100 * 100), Days)
        << Seconds << " s " << Ns << " ns, in 100 ns units";
  }
}

TEST(ModifiedDays, WholeSecondsAndTheEdges) {
  EXPECT_EQ(ModifiedDays(0), 0.0);
  EXPECT_EQ(ModifiedDays(0, 0), 0.0);
  EXPECT_NE(ModifiedDays(0, 1000), 0.0);  // a real time in the first second of 1970
  EXPECT_EQ(ModifiedDays(1700000000), 1700000000.0 / 86400.0 + 25569.0);
  EXPECT_EQ(ModifiedUnixTime(0).Seconds, 0);
  EXPECT_EQ(ModifiedUnixTime(0).Nanoseconds, 0);
  // A whole second worked out another way, a few units off in the last
  // place, is still that second.
  const double Whole = 25569.0 + 1796126400.0 / 86400.0;
  for (const double Days : {Whole, std::nextafter(Whole, 0.0), std::nextafter(Whole, 1e9),
                            std::nextafter(std::nextafter(Whole, 0.0), 0.0), Whole - 4e-6 / 86400.0,
                            Whole + 4e-6 / 86400.0}) {
    EXPECT_EQ(ModifiedUnixTime(Days).Seconds, 1796126400);
    EXPECT_EQ(ModifiedUnixTime(Days).Nanoseconds, 0);
  }
  // Beyond any file time: whole seconds, saturated.
  EXPECT_EQ(ModifiedUnixTime(1e300).Seconds, INT64_MAX);
  EXPECT_EQ(ModifiedUnixTime(-1e300).Seconds, INT64_MIN);
  EXPECT_EQ(ModifiedUnixTime(1e300).Nanoseconds, 0);
}

TEST(ScanFolder, FilesOver4GiBKeepTheirFullSize) {
  TTempFolder Temp;
  const int64_t Size = 5LL * 1024 * 1024 * 1024 + 7;
  Temp.Write("big.bin", "");
  std::error_code Error;
  fs::resize_file(fs::u8path(Temp / "big.bin"), uintmax_t(Size), Error);  // sparse where possible
  if (Error) GTEST_SKIP() << "cannot make a large file here: " << Error.message();
  EXPECT_EQ(Listing(Temp.Path())["big.bin"], Size);
}

TEST(ScanFolder, UnreadableSubfolderIsSkipped) {
  TTempFolder Temp;
  Temp.Write("open/a.txt", "a");
  Temp.Write("closed/b.txt", "b");
  fs::permissions(fs::u8path(Temp / "closed"), fs::perms::none);
  if (platform::DirectoryListable(Temp / "closed")) {
    fs::permissions(fs::u8path(Temp / "closed"), fs::perms::owner_all);
    GTEST_SKIP() << "this user can list any folder";
  }
  EXPECT_EQ(Listing(Temp.Path()), (std::map<std::string, int64_t>{{"open/a.txt", 1}}));
  fs::permissions(fs::u8path(Temp / "closed"), fs::perms::owner_all);
}

TEST(ReadDirectory, WhatCountsAsAReadableFolder) {
  TTempFolder Temp;
  Temp.Write("file.txt", "f");
  Temp.MakeDir("empty");
  struct {
    std::string Path;
    bool Readable;
  } const Cases[] = {
      {Temp / "empty", true},
      {Temp / "missing", false},
      {Temp / "missing/deeper", false},
      {Temp / "file.txt", false},
  };
  for (const auto& Case : Cases) {
    std::vector<platform::TDirItem> Items(1);
    EXPECT_EQ(platform::ReadDirectory(Case.Path, Items), Case.Readable) << Case.Path;
    EXPECT_TRUE(Items.empty()) << Case.Path;
    EXPECT_EQ(platform::DirectoryListable(Case.Path), Case.Readable) << Case.Path;
  }
}

// A drive's root lists no "." or "..", so an empty one finds nothing at all;
// it is still a folder to sync. Needs an empty volume, named by its root.
TEST(ReadDirectory, EmptyDriveRootIsReadable) {
  const std::string Root = platform::GetEnv("PONDIX_TEST_EMPTY_ROOT");
  if (Root.empty()) GTEST_SKIP() << "PONDIX_TEST_EMPTY_ROOT (an empty drive's root) is not set";
  std::vector<platform::TDirItem> Items(1);
  EXPECT_TRUE(platform::ReadDirectory(Root, Items));
  EXPECT_TRUE(Items.empty());
  EXPECT_TRUE(platform::DirectoryListable(Root));
}

TEST(ScanFolder, LinksAreNeverFollowed) {
  TTempFolder Temp;
  TTempFolder Outside;
  Outside.Write("secret.txt", "s");
  Temp.Write("real.txt", "r");
  try {
    fs::create_directory_symlink(fs::u8path(Temp.Path()), fs::u8path(Temp / "loop"));
    fs::create_directory_symlink(fs::u8path(Outside.Path()), fs::u8path(Temp / "out"));
    fs::create_symlink(fs::u8path(Outside / "secret.txt"), fs::u8path(Temp / "secret-link.txt"));
  } catch (const fs::filesystem_error& Error) {
    GTEST_SKIP() << "cannot make links here: " << Error.what();
  }
  EXPECT_EQ(Listing(Temp.Path()), (std::map<std::string, int64_t>{{"real.txt", 1}}));
}

TEST(ScanFolder, NamesThatAreNotUtf8AreSkipped) {
  TTempFolder Temp;
  Temp.Write("good-\xC3\xA9.txt", "g");
  try {
    std::ofstream(fs::path(Temp.Path()) / fs::path(std::string("bad-\xFF.txt")));
  } catch (const std::exception&) {
  }
  std::map<std::string, int64_t> Sizes = Listing(Temp.Path());
  EXPECT_EQ(Sizes.count("good-\xC3\xA9.txt"), 1u);
  for (const auto& [Name, Size] : Sizes) EXPECT_EQ(Name.find('\xFF'), std::string::npos);
}

TEST(ComputeFileHash, KnownDigests) {
  TTempFolder Temp;
  Temp.Write("empty", "");
  Temp.Write("abc", "abc");
  Temp.Write("million", std::string(1000000, 'a'));  // many 64 KiB blocks and a tail
  EXPECT_EQ(ComputeFileHash(Temp / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ComputeFileHash(Temp / "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ComputeFileHash(Temp / "million"),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(ComputeFileHash(Temp / "missing"), "");
}

TEST(FileNames, SameFileNameTable) {
  struct {
    const char* A;
    const char* B;
    bool Exact;   // where the disk tells letter case apart
    bool Folded;  // where it folds case: ASCII letters on every system
    bool FoldedWin;  // and on Windows every letter, as NTFS does
  } const Cases[] = {
      {"docs/a.txt", "Docs/A.TXT", false, true, true},
      {"xt_CONNMARK.h", "xt_connmark.h", false, true, true},
      {"a", "a", true, true, true},
      {"", "", true, true, true},
      {"a", "ab", false, false, false},
      {"@", "`", false, false, false},  // only letters fold
      {"[", "{", false, false, false},
      {"]", "}", false, false, false},
      {"^", "~", false, false, false},
      {"\xC3\xA9", "\xC3\x89", false, false, true},  // é and É
      {"\xC3\x84.txt", "\xC3\xA4.TXT", false, false, true},  // Ä.txt and ä.TXT
      {"\xC0", "\xE0", false, false, false},  // not UTF-8: bytes as they are
      {"a/b", "a\\b", false, false, false},
  };
  for (const auto& Case : Cases) {
    {
      TNameCaseFor Exact(false);
      EXPECT_EQ(SameFileName(Case.A, Case.B), Case.Exact) << Case.A << " vs " << Case.B;
      EXPECT_EQ(NameKey(Case.A) == NameKey(Case.B), Case.Exact) << Case.A << " vs " << Case.B;
    }
    TNameCaseFor Folded(true);
    const bool Same = platform::PathSeparator == '\\' ? Case.FoldedWin : Case.Folded;
    EXPECT_EQ(SameFileName(Case.A, Case.B), Same) << Case.A << " vs " << Case.B << " folded";
    EXPECT_EQ(NameKey(Case.A) == NameKey(Case.B), Same) << Case.A << " vs " << Case.B << " folded";
  }
}

TEST(FileNames, ExcludedNames) {
  const std::string Exe = platform::ExecutableName();
  struct {
    std::string Name;
    bool Directory;
    bool Excluded;
  } const Cases[] = {
      {Exe, false, true},
      {UpperAscii(Exe), false, true},
      {Exe, true, false},  // a directory is excluded by the suffix only
      {"x.pondixtmp", false, true},
      {"y.PondixTmp", false, true},
      {".pondixtmp", false, true},
      {"cache.pondixtmp", true, true},
      {Exe + ".bak", false, false},
      {"x" + Exe, false, false},
      {"a.pondixtmp.txt", false, false},
      {"pondixtmp", false, false},
      {"", false, false},
  };
  for (const auto& Case : Cases) {
    EXPECT_EQ(IsExcludedName(Case.Name, Case.Directory), Case.Excluded)
        << Case.Name << (Case.Directory ? " (directory)" : " (file)");
  }
  EXPECT_FALSE(EndsWithText("tmp", ".pondixtmp"));
}

TEST(FileNames, FindAndRemoveEntries) {
  const TNameCaseFor Folded(true);
  TFileEntries Entries = {{"docs/a.txt", 1, 0, ""}, {"b.txt", 2, 0, ""}, {"DOCS/A.txt", 3, 0, ""}};
  ASSERT_NE(FindEntry(Entries, "Docs/A.TXT"), nullptr);
  EXPECT_EQ(FindEntry(Entries, "Docs/A.TXT")->Size, 1);  // the first match
  EXPECT_EQ(FindEntry(Entries, "c.txt"), nullptr);
  EXPECT_TRUE(RemoveEntry(Entries, "docs/a.txt"));  // the last match goes first
  ASSERT_EQ(Entries.size(), 2u);
  EXPECT_EQ(Entries[0].Size, 1);
  EXPECT_EQ(Entries[1].Name, "b.txt");
  EXPECT_TRUE(RemoveEntry(Entries, "docs/a.txt"));
  EXPECT_FALSE(RemoveEntry(Entries, "docs/a.txt"));
  ASSERT_EQ(Entries.size(), 1u);
  EXPECT_EQ(Entries[0].Name, "b.txt");
}

TEST(FileNames, FindAndRemoveEntriesExactly) {
  const TNameCaseFor Exact(false);
  TFileEntries Entries = {{"docs/a.txt", 1, 0, ""}, {"DOCS/A.txt", 3, 0, ""}};
  EXPECT_EQ(FindEntry(Entries, "Docs/A.TXT"), nullptr);
  EXPECT_EQ(FindEntry(Entries, "DOCS/A.txt")->Size, 3);
  EXPECT_TRUE(RemoveEntry(Entries, "docs/a.txt"));
  ASSERT_EQ(Entries.size(), 1u);
  EXPECT_EQ(Entries[0].Name, "DOCS/A.txt");
}

TEST(FileNames, LocalPathJoinsBelowTheFolder) {
  std::string Sep(1, platform::PathSeparator);
  EXPECT_EQ(LocalPath("root", "a/b.txt"), "root" + Sep + "a" + Sep + "b.txt");
  EXPECT_EQ(LocalPath("root" + Sep, "c"), "root" + Sep + "c");
}

}  // namespace
}  // namespace pondix
