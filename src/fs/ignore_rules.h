// Names the user keeps out of sync: the rules of the folder's own
// ".pondixignore" and of --ignore, in the syntax people know from
// .gitignore. An ignored name is not listed, watched, served, fetched or
// deleted on a peer's notice; the file stays where it is.
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <span>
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

// One pattern, read once for matching: '*', '?' and classes never take a
// '/'; a "**" that is a whole part takes any number of folders ("a/**" is
// everything below a, "**/x" is x at any depth). Matching carries every
// place the pattern can be at along the name at once, so it costs at most
// the pattern's length times the name's, whatever stars the pattern holds:
// a synced rules file can slow no one down by many stars.
class TIgnoreGlob {
 public:
  // False, and Why says what is wrong, for a pattern that cannot be read.
  bool Compile(std::string_view Pattern, std::string& Why);

  bool Matches(std::string_view Name) const;
  // Hit[k] says whether Name[0, Ends[k]) matches: one pass for a name and
  // every folder on its way (FolderEnds). Ends ascend and none lies past
  // Name's end.
  void MatchPrefixes(std::string_view Name, const std::vector<size_t>& Ends,
                     std::vector<char>& Hit) const;

 private:
  enum TStepKind : uint8_t {
    skByte,        // this byte
    skOne,         // '?': any byte but '/'
    skClass,       // one byte of Classes[Class]
    skStar,        // '*': any bytes but '/', or none
    skAll,         // a "**" part at the end: anything, or nothing
    skFolders,     // "**/": none or more folders, each its part then skFolderPart...
    skFolderPart,  // ...the bytes of one part up to its '/'
  };
  struct TStep {
    TStepKind Kind = skByte;
    unsigned char Byte = 0;
    uint32_t Class = 0;
  };
  // Marks in Live what the places marked there, all below Reach, reach
  // without a byte; returns the new Reach.
  size_t Close(std::vector<char>& Live, size_t Reach) const;
  // Hit[k] says whether Name[0, Ends[k]) matches.
  void Run(std::string_view Name, std::span<const size_t> Ends, std::span<char> Hit) const;

  std::vector<TStep> Steps;  // the pattern; a match ends past the last step
  std::vector<std::bitset<256>> Classes;
  size_t MinLength = 0;  // bytes any match takes at least
  std::string Head;       // bytes any match begins with: the pattern's plain start
  std::string Tail;       // bytes any match ends with: the pattern's plain end
};

// The end of each folder on Name's way, then Name's own end.
std::vector<size_t> FolderEnds(std::string_view Name);

// Where the class that opens at Pattern[Open] ('[') ends: the index past
// its ']', or npos when it does not.
size_t IgnoreClassEnd(std::string_view Pattern, size_t Open);

// Whether Pattern, one glob as a rule holds it (no "!" or "/" marks),
// matches Name; false for a pattern that cannot be read.
bool IgnoreGlobMatches(std::string_view Pattern, std::string_view Name);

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
    TIgnoreGlob Glob;  // matched against the whole name, or the last part
    bool Negated = false;
    bool FolderOnly = false;
    bool WholeName = false;  // had a '/' before its end: anchored at the root
  };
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
