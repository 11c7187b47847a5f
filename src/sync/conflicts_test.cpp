#include "sync/conflicts.h"

#include <gtest/gtest.h>

#include <string>

#include "core/captions.h"
#include "platform/files.h"
#include "temp_folder.h"

namespace pondix {
namespace {

using testing::TTempFolder;

// Versions as a list keeps them: a size and a day count.
constexpr double Day = 46000;
constexpr double Second = 1.0 / 86400;

TEST(Conflicts, MadeApartOnlyWhereBothChangedSinceTheVersionInCommon) {
  const TFileVersion V0{10, Day}, Mine{11, Day + 60 * Second}, Theirs{12, Day + 90 * Second},
      Later{13, Day + 120 * Second}, Earlier{14, Day - 60 * Second}, None{};
  const bool Here = true, Downloaded = false;
  struct TCase {
    const char* What;
    TFileVersion Local;
    TFileLineage Lineage;
    TFileVersion Remote, RemoteParent;
    bool Apart;
  } Cases[] = {
      {"both changed from the same version", Mine, {V0, V0, Here}, Theirs, V0, true},
      {"the peer's was made from the one here", Mine, {V0, V0, Here}, Theirs, Mine, false},
      {"the peer holds the version here", Mine, {V0, V0, Here}, Mine, V0, false},
      {"the peer holds the version in common", Mine, {V0, V0, Here}, V0, Earlier, false},
      {"the peer holds the one this was made from", Later, {Mine, Theirs, Here}, Theirs, V0, false},
      {"the version here was downloaded", Mine, {V0, V0, Downloaded}, Theirs, V0, false},
      {"no parent told (an older peer)", Mine, {V0, V0, Here}, Theirs, None, false},
      {"never alike with a peer, both new", Mine, {None, None, Here}, Theirs, None, false},
      {"never alike with a peer, the peer's from an old one",
       Mine,
       {None, None, Here},
       Theirs,
       V0,
       true},
      {"the peer's made from another version", Mine, {V0, V0, Here}, Later, Theirs, true},
      // Seen alike on a peer since: the peer's parent tells whether it was
      // made before this one was known (older) or after (newer).
      {"alike since, the peer's made from an older one", Mine, {Mine, V0, Here}, Theirs, V0, true},
      {"alike since, the peer's made from a newer one",
       Mine,
       {Mine, V0, Here},
       Later,
       Theirs,
       false},
      {"the same size, a time a second off",
       Mine,
       {V0, V0, Here},
       Theirs,
       {V0.Size, V0.Modified + 0.4 * Second},
       true},
  };
  for (const TCase& Case : Cases) {
    EXPECT_EQ(MadeApart(Case.Local, Case.Lineage, Case.Remote, Case.RemoteParent), Case.Apart)
        << Case.What;
  }
}

TEST(Conflicts, CopyNamesAreMadeAndReadBack) {
  constexpr int64_t When = 1766050500;  // 2025-12-18 09:35:00 UTC
  const std::string Long(250, 'x');
  std::string LongUtf8(122, 'a');
  for (int i = 0; i < 60; ++i) LongUtf8 += "\xC3\xA9";  // é
  struct TCase {
    std::string Name, Computer;
    int Copy;
    std::string Copied, Original;
  } Cases[] = {
      {"notes.txt", "alpha", 1, "notes.conflict-alpha-20251218-093500.txt", "notes.txt"},
      {"dir/a.b.tar", "PC-2", 1, "dir/a.b.conflict-PC-2-20251218-093500.tar", "dir/a.b.tar"},
      {"Makefile", "beta", 3, "Makefile.conflict-beta-20251218-093500-3", "Makefile"},
      {".profile", "beta", 1, ".profile.conflict-beta-20251218-093500", ".profile"},
      {"x.txt", "we.st/ho:me", 1, "x.conflict-we_st_ho_me-20251218-093500.txt", "x.txt"},
      {"x.txt", "", 1, "x.conflict-unknown-20251218-093500.txt", "x.txt"},
  };
  for (const TCase& Case : Cases) {
    const std::string Copied = ConflictCopyName(Case.Name, Case.Computer, When, Case.Copy);
    EXPECT_EQ(Copied, Case.Copied);
    std::string Original, Computer;
    ASSERT_TRUE(ParseConflictCopyName(Copied, &Original, &Computer)) << Copied;
    EXPECT_EQ(Original, Case.Original);
    EXPECT_FALSE(ParseConflictCopyName(Case.Name)) << Case.Name;
  }
  // Names too long for the suffix are cut, never inside a character, and
  // are still read as copies.
  for (const std::string& Leaf :
       {Long + ".txt", LongUtf8 + ".txt", Long + "." + Long.substr(0, 40)}) {
    const std::string Copied = ConflictCopyName("d/" + Leaf, std::string(100, 'c'), When);
    const std::string CopiedLeaf = Copied.substr(2);
    EXPECT_LE(CopiedLeaf.size(), 255u) << Leaf;
    EXPECT_TRUE(ParseConflictCopyName(Copied)) << Copied;
    EXPECT_NE(static_cast<unsigned char>(CopiedLeaf[CopiedLeaf.find(".conflict-") - 1]) & 0xC0,
              0xC0u);
  }
  // Near misses are ordinary names.
  for (const char* Name : {"a.conflict-pc.txt", "a.conflict-pc-2025121-093500.txt",
                           "a.conflict-20251218-093500.txt", ".conflict-pc-20251218-093500"}) {
    EXPECT_FALSE(ParseConflictCopyName(Name)) << Name;
  }
}

// The version here is copied, with its time, under the copy's name; a
// winner of the same bytes makes none; a name taken gets the next number.
TEST(Conflicts, TheVersionHereIsKeptBesideTheWinner) {
  TTempFolder Folder;
  Folder.Write("d/notes.txt", "mine");
  ASSERT_TRUE(platform::SetFileModifiedUnix(Folder / "d/notes.txt", 1766050500));
  platform::SetExecutableBelow(Folder.Path(), "d/notes.txt", true);
  Folder.Write("d/same.tmp", "mine");
  Folder.Write("d/theirs.tmp", "theirs");

  std::string CopyName;
  EXPECT_FALSE(KeepConflictCopy(Folder.Path(), "here", "d/notes.txt", "d/same.tmp", CopyName));
  ASSERT_TRUE(KeepConflictCopy(Folder.Path(), "here", "d/notes.txt", "d/theirs.tmp", CopyName));
  EXPECT_EQ(CopyName, "d/notes.conflict-here-20251218-093500.txt");
  EXPECT_EQ(Folder.Read(CopyName), "mine");
  EXPECT_EQ(platform::FileModifiedUnix(Folder / CopyName), 1766050500);
  // A script stays a script (where files have the bit).
  EXPECT_EQ(platform::StatBelow(Folder.Path(), CopyName).Executable,
            platform::StatBelow(Folder.Path(), "d/notes.txt").Executable);
  ASSERT_TRUE(KeepConflictCopy(Folder.Path(), "here", "d/notes.txt", "d/theirs.tmp", CopyName));
  EXPECT_EQ(CopyName, "d/notes.conflict-here-20251218-093500-2.txt");
  EXPECT_EQ(Folder.Read("d/notes.txt"), "mine");
}

}  // namespace
}  // namespace pondix
