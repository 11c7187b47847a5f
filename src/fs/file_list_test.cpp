#include "fs/file_list.h"

#include <gtest/gtest.h>

#include "fs/scanner.h"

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
    TFileEntry* Indexed = List.Find(Name);
    TFileEntry* Scanned = FindEntry(Linear, Name);
    ASSERT_EQ(Indexed == nullptr, Scanned == nullptr) << Name;
    if (Indexed) {
      EXPECT_EQ(Indexed->Size, Scanned->Size) << Name;
    }
  }
}

TEST(FileList, LookupsAndRemovalsMatchTheLinearHelpers) {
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
  EXPECT_EQ(List.Find("e.txt")->Size, 7);
}

TEST(FileList, RemoveBelowTakesOnlyTheDirectorysFiles) {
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

}  // namespace
}  // namespace pondix
