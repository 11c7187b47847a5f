// The wire-name rule per system: what may become a path inside the folder.
#include <gtest/gtest.h>

#include "net/safe_name.h"
#include "platform/directory.h"
#include "platform/names.h"
#include "temp_folder.h"

namespace pondix {
namespace {

#ifdef _WIN32
constexpr bool OnWindows = true;
#else
constexpr bool OnWindows = false;
#endif

TEST(SafeWireName, Table) {
  struct TCase {
    const char* Name;
    bool OnPosix;
    bool OnWin;
  };
  const TCase Cases[] = {
      {"a.txt", true, true},
      {"docs/2024/report.txt", true, true},
      {".hidden", true, true},
      {"\xC3\xA9t\xC3\xA9/x", true, true},
      {"con.txt.bak", true, false},  // the stem before the first dot is the device
      {"console", true, true},
      {"COM0", true, true},
      {"", false, false},
      {"..", false, false},
      {"../x", false, false},
      {"a/../b", false, false},
      {"a..b", false, false},  // ".." anywhere, also inside one name
      {"/etc/passwd", false, false},
      {"a//b", false, false},
      {"a/", false, false},
      {"./a", false, false},
      {"a/./b", false, false},
      {"C:/x", true, false},
      {"C:x", true, false},
      {"a:b", true, false},
      {"\\\\server\\share\\x", true, false},
      {"a\\b", true, false},
      {"CON", true, false},
      {"con.txt", true, false},
      {"dir/NUL", true, false},
      {"Aux.", true, false},
      {"com1.log", true, false},
      {"LPT9", true, false},
      {"prn ", true, false},
      {"a?b", true, false},
      {"a\x01", true, false},
      {"a.txt.", true, false},  // Windows strips a last dot or blank: a.txt
      {"a.txt ", true, false},
      {".pondix-trash./x", true, false},
      {"dir./x", true, false},
      {"dir /x", true, false},
      {"a. b", true, true},
      {".x", true, true},
  };
  for (const TCase& Case : Cases)
    EXPECT_EQ(IsSafeWireName(Case.Name), OnWindows ? Case.OnWin : Case.OnPosix) << Case.Name;
  EXPECT_FALSE(IsSafeWireName(std::string("a\0b", 3)));
}

// Windows folds letter case; a Linux test folder (ext4, tmpfs) does not.
// The probe leaves nothing behind.
TEST(NameCase, TheTestFoldersDiskAsItIs) {
  testing::TTempFolder Folder;
  EXPECT_EQ(platform::FoldsLetterCase(Folder.Path()), OnWindows);
  std::vector<platform::TDirItem> Items;
  ASSERT_TRUE(platform::ReadDirectory(Folder.Path(), Items));
  EXPECT_TRUE(Items.empty());
  EXPECT_FALSE(platform::FoldsLetterCase(Folder.Path() + "/missing") && !OnWindows);
}

}  // namespace
}  // namespace pondix
