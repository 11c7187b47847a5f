// Names the user keeps out of sync: the rules of the folder's own
// ".pondixignore" and of --ignore, in the syntax people know from
// .gitignore. An ignored name is not listed, watched, served, fetched or
// deleted on a peer's notice; the file stays where it is.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pondix {

// The rules file at the folder's root; synced like any other file.
inline constexpr std::string_view IgnoreFileName = ".pondixignore";

// A line that is no pattern: its number (from 1) and why.
struct TIgnoreProblem {
  int Line = 0;
  std::string Text;
  std::string Why;
};

// An ordered list of patterns; the last that matches a name decides.
// Immutable once built; any thread may match.
class TIgnoreRules {
 public:
  // Names compare with letter case folded (platform::FoldLetterCase) when
  // FoldCase, exactly otherwise.
  explicit TIgnoreRules(bool FoldCase = false) : FoldCase(FoldCase) {}

  // Adds one line: nothing for a blank line or a "#" comment; false, and
  // Why says what is wrong, for a line that cannot be read as a pattern.
  bool AddLine(std::string_view Line, std::string& Why);
  // Adds every line of Text; the lines that could not be read go to
  // Problems, numbered from 1.
  void AddText(std::string_view Text, std::vector<TIgnoreProblem>& Problems);

  // True when the relative name ('/' separators) is ignored: a folder on
  // its way is ignored, or the last pattern that matches it excludes it.
  // Directory says Name is a folder (patterns ending "/" match only those).
  bool Ignores(std::string_view Name, bool Directory = false) const;

  size_t Count() const { return Rules.size(); }

 private:
  struct TRule {
    std::string Glob;  // matched against the whole name, or the last part
    bool Negated = false;
    bool FolderOnly = false;
    bool WholeName = false;  // had a '/' before its end: anchored at the root
  };
  // The decision of the last rule matching this one name; false when none.
  bool Excludes(std::string_view Name, bool Directory) const;

  bool FoldCase;
  std::vector<TRule> Rules;
};

// The rules in force for the whole program; empty at start. Any thread.
void SetIgnoreRules(std::shared_ptr<const TIgnoreRules> Rules);
std::shared_ptr<const TIgnoreRules> CurrentIgnoreRules();
// Counts SetIgnoreRules calls: what was decided under one count may have
// to be looked at again under the next.
uint64_t IgnoreRulesGeneration();
// True when the rules in force ignore Name (see TIgnoreRules::Ignores).
bool IsIgnoredName(std::string_view Name, bool Directory = false);

}  // namespace pondix
