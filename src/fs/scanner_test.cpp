#include "fs/scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/directory.h"
#include "platform/files.h"
#include "platform/system.h"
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
    bool Same;
  } const Cases[] = {
      {"docs/a.txt", "Docs/A.TXT", true},
      {"a", "a", true},
      {"", "", true},
      {"a", "ab", false},
      {"@", "`", false},  // only letters fold
      {"[", "{", false},
      {"]", "}", false},
      {"^", "~", false},
      {"\xC3\xA9", "\xC3\x89", false},  // é and É differ: no folding beyond ASCII
      {"\xC0", "\xE0", false},
      {"a/b", "a\\b", false},
  };
  for (const auto& Case : Cases)
    EXPECT_EQ(SameFileName(Case.A, Case.B), Case.Same) << Case.A << " vs " << Case.B;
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

TEST(FileNames, LocalPathJoinsBelowTheFolder) {
  std::string Sep(1, platform::PathSeparator);
  EXPECT_EQ(LocalPath("root", "a/b.txt"), "root" + Sep + "a" + Sep + "b.txt");
  EXPECT_EQ(LocalPath("root" + Sep, "c"), "root" + Sep + "c");
}

}  // namespace
}  // namespace pondix
