#include "fs/ignore_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/ignore_glob_reference.h"

namespace pondix {
namespace {

TIgnoreRules RulesOf(std::string_view Text, bool FoldCase = false) {
  TIgnoreRules Rules(FoldCase);
  std::vector<TIgnoreProblem> Problems;
  Rules.AddText(Text, Problems);
  EXPECT_TRUE(Problems.empty()) << Text;
  return Rules;
}

struct TMatchCase {
  const char* What;
  const char* Rules;
  const char* Name;
  bool Directory;
  bool Ignored;
  bool FoldCase = false;
};

const TMatchCase MatchCases[] = {
    {"a name matches at the root", "*.swp", "a.swp", false, true},
    {"a name matches at any depth", "*.swp", "src/deep/a.swp", false, true},
    {"a star stays within a name", "*.swp", "a.swp.txt", false, false},
    {"a name matches folders too", "build", "src/build", true, true},
    {"and everything below them", "build", "src/build/out/x.o", false, true},
    {"a question mark is one letter", "?.o", "a.o", false, true},
    {"a question mark is never none", "?.o", ".o", false, false},
    {"a class", "x[0-9].txt", "x7.txt", false, true},
    {"a class misses", "x[0-9].txt", "xa.txt", false, false},
    {"a negated class", "x[!0-9].txt", "xa.txt", false, true},
    {"a class with a ] first", "x[]].txt", "x].txt", false, true},
    {"office lock files", "~$*", "docs/~$report.docx", false, true},
    {"libreoffice lock files", ".~lock.*#", "a/.~lock.report.odt#", false, true},
    {"a star never crosses a folder", "docs/*.txt", "docs/sub/a.txt", false, false},
    {"a slash inside anchors", "docs/*.txt", "docs/a.txt", false, true},
    {"anchored is not at any depth", "docs/*.txt", "x/docs/a.txt", false, false},
    {"a leading slash anchors", "/build", "build/a.o", false, true},
    {"a leading slash is the root only", "/build", "src/build/a.o", false, false},
    {"leading ** is any depth", "**/logs", "a/b/logs/x", false, true},
    {"leading ** is also the root", "**/logs", "logs/x", false, true},
    {"inner ** is zero folders", "a/**/b", "a/b", false, true},
    {"inner ** is many folders", "a/**/b", "a/x/y/b", false, true},
    {"trailing ** is all below", "a/**", "a/x/y", false, true},
    {"trailing ** is not the folder", "a/**", "a", true, false},
    {"** within a name is a star", "a**b", "a/b", false, false},
    {"a trailing slash is folders only", "cache/", "cache", false, false},
    {"a trailing slash matches a folder", "cache/", "x/cache", true, true},
    {"and all below it", "cache/", "x/cache/y/z.bin", false, true},
    {"node_modules", "node_modules/", "web/node_modules/left-pad/index.js", false, true},
    {"negation brings a name back", "*.log\n!keep.log", "keep.log", false, false},
    {"the last matching line wins", "!keep.log\n*.log", "keep.log", false, true},
    {"negation of others leaves these", "*.log\n!keep.log", "other.log", false, true},
    {"below an ignored folder nothing comes back", "out/\n!out/keep", "out/keep", false, true},
    {"below a/** a name comes back", "out/**\n!out/keep", "out/keep", false, false},
    {"comments and blanks are no rules", "# *.txt\n\n   \n", "a.txt", false, false},
    {"an escaped hash is a name", "\\#notes", "#notes", false, true},
    {"an escaped bang is a name", "\\!x", "!x", false, true},
    {"blanks at the end go", "a.txt   ", "a.txt", false, true},
    {"an escaped blank stays", "a\\ ", "a ", false, true},
    {"windows line ends", "a.txt\r\nb.txt\r\n", "b.txt", false, true},
    {"letters exact where names are", "*.TMP", "a.tmp", false, false},
    {"letters folded where names are", "*.TMP", "a.tmp", false, true, true},
    {"folded classes", "[A-C].txt", "b.TXT", false, true, true},
    {"folded folders", "Build/", "src/BUILD/x", false, true, true},
    {"an escaped star is a star", "a\\*", "a*", false, true},
    {"an escaped star is not any", "a\\*", "ab", false, false},
    {"several stars in a name", "*a*b*", "xaybz", false, true},
    {"names in UTF-8", "caf\xC3\xA9*", "dir/caf\xC3\xA9 menu.txt", false, true},
    {"** parts in a row are one", "a/**/**/b", "a/b", false, true},
    {"** parts in a row take many folders", "a/**/**/b", "a/x/y/z/b", false, true},
    {"** parts in a row still want the end", "a/**/**/b", "a/x/y/z/c", false, false},
    {"a leading ** part takes no folder", "**/**/x", "x", false, true},
};

TEST(IgnoreRulesTest, MatchTable) {
  for (const TMatchCase& Case : MatchCases) {
    const TIgnoreRules Rules = RulesOf(Case.Rules, Case.FoldCase);
    EXPECT_EQ(Rules.Ignores(Case.Name, Case.Directory), Case.Ignored)
        << Case.What << ": rules \"" << Case.Rules << "\" name " << Case.Name;
  }
}

std::string Repeated(std::string_view Piece, size_t Times) {
  std::string Text;
  for (size_t i = 0; i < Times; ++i) Text += Piece;
  return Text;
}

// Patterns made to take a matcher that tries every place each star could
// end through an exponential number of tries. Each must be answered at
// once (the test's time limit catches a hang) and rightly.
TEST(IgnoreRulesTest, HostilePatternsAnswerPromptly) {
  const std::string As100 = Repeated("a", 100);
  const std::string As4096 = Repeated("a", 4096);
  const std::string Deep = Repeated("a/", 100) + "a";
  const std::string Deepest = Repeated("a/", 2000) + "a";
  const std::string LongFolders = Repeated(Repeated("a", 30) + "/", 100) + "a";
  const std::string Letters = Repeated("abcdefghij", 20);
  const struct {
    const char* What;
    std::string Rules;
    std::string Name;
    bool Ignored;
    bool FoldCase = false;
  } Cases[] = {
      {"ten stars, no b", "*a*a*a*a*a*a*a*a*a*a*b", As100, false},
      {"ten stars, a b at the end", "*a*a*a*a*a*a*a*a*a*a*b", As100 + "b", true},
      {"ten stars, a long name", "*a*a*a*a*a*a*a*a*a*a*b", As4096, false},
      {"five stars, 200 letters", "*a*a*a*a*b", Repeated("a", 200), false},
      {"ten stars folded", "*A*A*A*A*A*A*A*A*A*A*B", As100 + "B", true, true},
      {"ten stars below folders", "*a*a*a*a*a*a*a*a*a*a*b", "x/y/" + As100, false},
      {"anchored stars on every folder", "a*a*a*a*a*a*a*a*a*a*b/**", As100 + "/" + As100 + "/x",
       false},
      {"stars within a name as stars", "a**a**a**a**a**a**a**a**a**b", As100, false},
      {"stars and question marks", "*?*?*?*?*?*?*?*?*?*?z", Repeated("a", 200), false},
      {"stars and classes", Repeated("[a-z]*", 12) + "0", Letters, false},
      {"stars and classes that match", Repeated("[a-z]*", 12) + "j", Letters, true},
      {"folder stars in a row", Repeated("**/", 12) + "x", Deep, false},
      {"folder stars in a row, found", Repeated("**/", 12) + "a", Deep, true},
      {"folder stars between names", Repeated("**/a/", 12) + "x", Deep, false},
      {"folder stars with stars", Repeated("**/*a*/", 10) + "x", Deep, false},
      {"a name 2000 folders deep", Repeated("**/a*/", 10) + "b", Deepest, false},
      {"100 long folders, anchored", Repeated("*a*a*a*/", 3) + "b", LongFolders, false},
      {"many hostile lines", Repeated("*a*a*a*a*a*a*a*a*b\n", 50), As100, false},
      {"a hostile line brought back", "*\n!*a*a*a*a*a*a*a*a*a*a*a*b", As100, true},
  };
  for (const auto& Case : Cases) {
    const TIgnoreRules Rules = RulesOf(Case.Rules, Case.FoldCase);
    EXPECT_EQ(Rules.Ignores(Case.Name), Case.Ignored) << Case.What;
  }
}

// Every short pattern of these pieces against every short name of these
// letters: the answers are those of the plain matcher, for the name and for
// each folder on its way.
TEST(IgnoreRulesTest, GlobAgreesWithThePlainMatcher) {
  const std::vector<std::string> Pieces = {"a", "/", "*", "**", "?", "[!a]", "[\\]a-b]", "\\*"};
  const std::string Letters = "a/b*]";
  std::vector<std::string> Patterns = {""};
  for (size_t Length = 0, From = 0; Length < 4; ++Length) {
    const size_t To = Patterns.size();
    for (size_t i = From; i < To; ++i) {
      for (const std::string& Piece : Pieces) Patterns.push_back(Patterns[i] + Piece);
    }
    From = To;
  }
  std::vector<std::string> Names = {""};
  for (size_t i = 0; Names[i].size() < 4; ++i) {
    for (char C : Letters) Names.push_back(Names[i] + C);
  }
  size_t Differences = 0;
  for (const std::string& Pattern : Patterns) {
    TIgnoreGlob Glob;
    std::string Why;
    ASSERT_TRUE(Glob.Compile(Pattern, Why)) << Pattern;
    for (const std::string& Name : Names) {
      // The name and, in the one pass made for them all, its folders.
      const std::vector<size_t> Ends = FolderEnds(Name);
      std::vector<char> Hit;
      Glob.MatchPrefixes(Name, Ends, Hit);
      for (size_t k = 0; k < Ends.size(); ++k) {
        const std::string Prefix = Name.substr(0, Ends[k]);
        const bool Expected = reference::GlobMatch(Pattern, Prefix);
        if ((Hit[k] != 0) == Expected && (k + 1 < Ends.size() || Glob.Matches(Name) == Expected)) {
          continue;
        }
        if (++Differences <= 10) {
          ADD_FAILURE() << "pattern \"" << Pattern << "\" name \"" << Prefix << "\"";
        }
      }
    }
  }
  EXPECT_EQ(Differences, 0u);
}

TEST(IgnoreRulesTest, BadLinesAreNumberedAndLeftOut) {
  TIgnoreRules Rules;
  std::vector<TIgnoreProblem> Problems;
  Rules.AddText("*.o\n[abc\n# fine\n!\n/\ntail\\\n*.swp\n", Problems);
  ASSERT_EQ(Problems.size(), 4u);
  EXPECT_EQ(Problems[0].Line, 2);
  EXPECT_EQ(Problems[0].Text, "[abc");
  EXPECT_EQ(Problems[1].Line, 4);
  EXPECT_EQ(Problems[2].Line, 5);
  EXPECT_EQ(Problems[3].Line, 6);
  for (const TIgnoreProblem& Problem : Problems) EXPECT_FALSE(Problem.Why.empty());
  // The good lines around them still count.
  EXPECT_EQ(Rules.Count(), 2u);
  EXPECT_TRUE(Rules.Ignores("a.o"));
  EXPECT_TRUE(Rules.Ignores("b.swp"));
  EXPECT_FALSE(Rules.Ignores("abc"));
}

TEST(IgnoreRulesTest, RulesInForceForTheProgram) {
  EXPECT_FALSE(IsIgnoredName("a.o"));
  auto Rules = std::make_shared<TIgnoreRules>();
  std::vector<TIgnoreProblem> Problems;
  Rules->AddText("*.o", Problems);
  SetIgnoreRules(Rules);
  EXPECT_TRUE(IsIgnoredName("x/a.o"));
  EXPECT_FALSE(IsIgnoredName("x/a.c"));
  SetIgnoreRules(nullptr);
  EXPECT_FALSE(IsIgnoredName("x/a.o"));
}

}  // namespace
}  // namespace pondix
