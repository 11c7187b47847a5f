// Ignore patterns come from a rules file any peer can sync. The matcher
// must answer as the plain recursive matcher does, and in time that grows
// with the pattern times the name, never with the number of stars. The
// input is a pattern, a newline, then a name.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fs/ignore_glob_reference.h"
#include "fs/ignore_rules.h"

namespace {

void Fail(const char* What, std::string_view Pattern, std::string_view Name) {
  std::fprintf(stderr, "ignore_match_fuzz: %s: pattern \"%.*s\" name \"%.*s\"\n", What,
               int(Pattern.size()), Pattern.data(), int(Name.size()), Name.data());
  std::abort();
}

// Whether the plain matcher answers soon: its tries grow about as the ways
// to place the pattern's stars in the name.
bool ReferenceIsQuick(std::string_view Pattern, std::string_view Name) {
  size_t Stars = 0;
  for (size_t i = 0; i < Pattern.size(); ++i) {
    if (Pattern[i] == '*' && (i == 0 || Pattern[i - 1] != '*')) ++Stars;
  }
  // (Name + Stars choose Stars), given up on past the budget.
  double Ways = 1;
  for (size_t k = 1; k <= Stars && Ways <= 2e5; ++k) {
    Ways = Ways * double(Name.size() + k) / double(k);
  }
  return Ways <= 2e5;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string_view Input(reinterpret_cast<const char*>(Data), Size);
  const size_t Split = Input.find('\n');
  if (Split == std::string_view::npos) return 0;
  const std::string_view Pattern = Input.substr(0, Split);
  const std::string_view Name = Input.substr(Split + 1);

  // A whole rules line too: its marks, its checks, and every folder on the way.
  pondix::TIgnoreRules Rules;
  std::string Why;
  if (Rules.AddLine(Pattern, Why)) (void)Rules.Ignores(Name);

  pondix::TIgnoreGlob Glob;
  if (!Glob.Compile(Pattern, Why)) return 0;
  const bool Matched = Glob.Matches(Name);
  if (ReferenceIsQuick(Pattern, Name) && Matched != pondix::reference::GlobMatch(Pattern, Name)) {
    Fail("differs from the plain matcher", Pattern, Name);
  }
  // The one pass over a name and its folders answers as a match of each.
  const std::vector<size_t> Ends = pondix::FolderEnds(Name);
  std::vector<char> Hit;
  Glob.MatchPrefixes(Name, Ends, Hit);
  if ((Hit.back() != 0) != Matched) Fail("the pass differs at the name's end", Pattern, Name);
  if (Name.size() <= 256) {
    for (size_t k = 0; k + 1 < Ends.size(); ++k) {
      if ((Hit[k] != 0) != Glob.Matches(Name.substr(0, Ends[k]))) {
        Fail("the pass differs at a folder", Pattern, Name);
      }
    }
  }
  return 0;
}
