#include "fs/ignore_rules.h"

#include <gtest/gtest.h>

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
};

TEST(IgnoreRulesTest, MatchTable) {
  for (const TMatchCase& Case : MatchCases) {
    const TIgnoreRules Rules = RulesOf(Case.Rules, Case.FoldCase);
    EXPECT_EQ(Rules.Ignores(Case.Name, Case.Directory), Case.Ignored)
        << Case.What << ": rules \"" << Case.Rules << "\" name " << Case.Name;
  }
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
