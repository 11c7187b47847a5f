#include "fs/scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "fs/ignore_rules.h"
#include "platform/directory.h"
#include "platform/files.h"
#include "platform/system.h"
#include "links.h"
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

// The names below Dir in depth-first pre-order, each directory in the order
// the system lists it: read here with the C++ library, apart from the scanner.
void PreOrder(const fs::path& Dir, const std::string& Prefix, std::vector<std::string>& Names) {
  for (const fs::directory_entry& Item : fs::directory_iterator(Dir)) {
    const std::u8string Leaf = Item.path().filename().u8string();
    const std::string Name = Prefix + std::string(Leaf.begin(), Leaf.end());
    if (Item.is_directory()) {
      PreOrder(Item.path(), Name + "/", Names);
    } else {
      Names.push_back(Name);
    }
  }
}

TEST(ScanFolder, ListIsDepthFirstPreOrder) {
  TTempFolder Temp;
  // Files and folders made in turns, so that in any listing order some
  // folder comes between files of its parent.
  for (const char* Name : {"a.txt", "d/b.txt", "d/e/f.txt", "d/g.txt", "d/e/x/y.txt", "d/h/i.txt",
                           "d/j.txt", "k/l.txt", "m.txt", "d/e/n.txt", "o/p/q.txt", "r.txt"}) {
    Temp.Write(Name, Name);
  }
  std::vector<std::string> Expected;
  PreOrder(fs::u8path(Temp.Path()), "", Expected);
  TFileEntries Entries;
  ScanFolder(Temp.Path(), Entries);
  std::vector<std::string> Names;
  for (const TFileEntry& Entry : Entries) Names.push_back(Entry.Name);
  EXPECT_EQ(Names, Expected);
}

// Ignored names are left out at every depth: the scan splits the tree into
// parts by its first levels of folders, and each part keeps the rules.
TEST(ScanFolder, IgnoredNamesAreLeftOutAtEveryDepth) {
  TTempFolder Temp;
  for (const char* Name : {"a.o", "keep.c", "d1/a.o", "d1/keep.c", "d1/d2/a.o", "d1/d2/keep.c",
                           "d1/d2/d3/d4/a.o", "d1/d2/d3/d4/keep.c", "build/x.c", "d1/build/y.c",
                           "d1/d2/d3/build/z.c"}) {
    Temp.Write(Name, "x");
  }
  auto Rules = std::make_shared<TIgnoreRules>();
  std::vector<TIgnoreProblem> Problems;
  Rules->AddText("*.o\nbuild/\n", Problems);
  ASSERT_TRUE(Problems.empty());
  SetIgnoreRules(Rules);
  TFileEntries Entries;
  const bool Read = ScanFolder(Temp.Path(), Entries);
  SetIgnoreRules(nullptr);
  ASSERT_TRUE(Read);
  std::vector<std::string> Names;
  for (const TFileEntry& Entry : Entries) Names.push_back(Entry.Name);
  std::sort(Names.begin(), Names.end());
  EXPECT_EQ(Names, (std::vector<std::string>{"d1/d2/d3/d4/keep.c", "d1/d2/keep.c", "d1/keep.c",
                                             "keep.c"}));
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

TEST(ScanFolder, LinksAreNeverFollowed) {
  TTempFolder Temp;
  TTempFolder Outside;
  Outside.Write("secret.txt", "s");
  Temp.Write("real.txt", "r");
  if (!testing::MakeLink(Temp.Path(), Temp / "loop", true) ||
      !testing::MakeLink(Outside.Path(), Temp / "out", true)) {
    GTEST_SKIP() << "cannot make links to folders here";
  }
  // A junction and a link to a file, where they can be made.
  testing::MakeJunction(Outside.Path(), Temp / "junction");
  testing::MakeLink(Outside / "secret.txt", Temp / "secret-link.txt", false);
  EXPECT_EQ(Listing(Temp.Path()), (std::map<std::string, int64_t>{{"real.txt", 1}}));
}

TEST(ScanFolder, NamesThatAreNotUtf8AreSkipped) {
  TTempFolder Temp;
  Temp.Write("good-\xC3\xA9.txt", "g");
#ifdef _WIN32
  // Names are UTF-16 there: one with an unpaired surrogate has no UTF-8 form.
  const fs::path Bad = fs::u8path(Temp.Path()) / fs::path(L"bad-\xD800.txt");
#else
  const fs::path Bad = fs::u8path(Temp.Path()) / fs::path(std::string("bad-\xFF.txt"));
#endif
  std::ofstream(Bad).put('b');
#ifdef _WIN32
  // Wine keeps names as UTF-8 on the Unix side: it cannot make this one.
  if (!fs::exists(Bad)) GTEST_SKIP() << "this file system takes no unpaired surrogate";
#endif
  ASSERT_TRUE(fs::exists(Bad)) << "the name that is not UTF-8 was not made";
  EXPECT_EQ(Listing(Temp.Path()), (std::map<std::string, int64_t>{{"good-\xC3\xA9.txt", 1}}));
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
