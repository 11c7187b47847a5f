// What a Windows directory listing counts as a link, and the empty root of a
// drive, which lists nothing at all.
#include "platform/win32/listing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "links.h"
#include "platform/directory.h"
#include "platform/files.h"
#include "temp_folder.h"

namespace pondix::platform {
namespace {

TEST(IsLinkItem, ReparseTags) {
  constexpr DWORD Reparse = FILE_ATTRIBUTE_REPARSE_POINT;
  constexpr DWORD Dir = FILE_ATTRIBUTE_DIRECTORY;
  const struct {
    const char* Name;
    DWORD Attributes;
    DWORD Tag;
    bool Link;
  } Cases[] = {
      {"symbolic link to a file", Reparse | FILE_ATTRIBUTE_ARCHIVE, IO_REPARSE_TAG_SYMLINK, true},
      {"symbolic link to a folder", Reparse | Dir, IO_REPARSE_TAG_SYMLINK, true},
      {"junction", Reparse | Dir, IO_REPARSE_TAG_MOUNT_POINT, true},
      {"WSL link", Reparse, 0xA000001D, true},
      {"wine's Unix link (no tag)", Reparse | Dir, 0, true},
      {"cloud placeholder", Reparse, 0x9000601A, false},          // IO_REPARSE_TAG_CLOUD_6
      {"cloud folder", Reparse | Dir, 0x9000001A, false},         // IO_REPARSE_TAG_CLOUD
      {"deduplicated file", Reparse, 0x80000013, false},          // IO_REPARSE_TAG_DEDUP
      {"app execution alias", Reparse, 0x8000001B, false},        // IO_REPARSE_TAG_APPEXECLINK
      {"single-instance store", Reparse, 0x80000007, false},      // IO_REPARSE_TAG_SIS
      {"plain file, stale tag", FILE_ATTRIBUTE_ARCHIVE, IO_REPARSE_TAG_SYMLINK, false},
      {"plain folder, stale tag", Dir, IO_REPARSE_TAG_MOUNT_POINT, false},
      {"plain file", FILE_ATTRIBUTE_NORMAL, 0, false},
  };
  for (const auto& Case : Cases) {
    EXPECT_EQ(win32::IsLinkItem(Case.Attributes, Case.Tag), Case.Link) << Case.Name;
  }
}

std::wstring Wide(const std::string& Utf8) {
  return std::filesystem::path(std::u8string(Utf8.begin(), Utf8.end())).wstring();
}

TEST(EmptyListing, OnlyAnExistingFolderThatFoundNothing) {
  testing::TTempFolder Temp;
  Temp.MakeDir("empty");
  Temp.Write("file.txt", "f");
  const struct {
    const char* Name;
    DWORD Error;
    std::wstring Pattern;
    bool Empty;
  } Cases[] = {
      {"nothing found in a folder", ERROR_FILE_NOT_FOUND, Wide(Temp / "empty") + L"\\*", true},
      {"nothing found, no folder", ERROR_FILE_NOT_FOUND, Wide(Temp / "missing") + L"\\*", false},
      {"nothing found, a file", ERROR_FILE_NOT_FOUND, Wide(Temp / "file.txt") + L"\\*", false},
      {"no path", ERROR_PATH_NOT_FOUND, Wide(Temp / "empty") + L"\\*", false},
      {"access denied", ERROR_ACCESS_DENIED, Wide(Temp / "empty") + L"\\*", false},
      {"no pattern", ERROR_FILE_NOT_FOUND, L"", false},
  };
  for (const auto& Case : Cases) {
    EXPECT_EQ(win32::EmptyListing(Case.Error, Case.Pattern), Case.Empty) << Case.Name;
  }
}

// A drive's root lists no "." or "..", so an empty one finds nothing at all;
// it is still a folder to sync. Under wine a drive letter is made for the
// test; on Windows that needs an empty volume.
TEST(ReadDirectory, EmptyDriveRootIsReadable) {
  testing::TTempFolder Temp;
  Temp.MakeDir("root");
  const testing::TWineDrive Drive(Temp / "root");
  if (Drive.RootPath().empty()) GTEST_SKIP() << "no drive letter can be made here";
  std::vector<TDirItem> Items(1);
  EXPECT_TRUE(ReadDirectory(Drive.RootPath(), Items));
  EXPECT_TRUE(Items.empty());
  EXPECT_TRUE(DirectoryListable(Drive.RootPath()));
  // Something in it is listed again.
  Temp.Write("root/a.txt", "a");
  EXPECT_TRUE(ReadDirectory(Drive.RootPath(), Items));
  EXPECT_EQ(Items.size(), 1u);
}

}  // namespace
}  // namespace pondix::platform
