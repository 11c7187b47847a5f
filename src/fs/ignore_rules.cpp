#include "fs/ignore_rules.h"

#include <atomic>
#include <mutex>

#include "platform/names.h"

namespace pondix {

namespace {

// Where the class that opens at P[Open] ('[') ends (the index after its
// ']'), or npos when it does not.
size_t ClassEnd(std::string_view P, size_t Open) {
  size_t i = Open + 1;
  if (i < P.size() && (P[i] == '!' || P[i] == '^')) ++i;
  if (i < P.size() && P[i] == ']') ++i;  // a ']' first is one of the letters
  for (; i < P.size(); ++i) {
    if (P[i] == '\\') {
      ++i;
    } else if (P[i] == ']') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Whether C is one of the class P[Open, End).
bool InClass(std::string_view P, size_t Open, size_t End, char C) {
  size_t i = Open + 1;
  bool Negated = false;
  if (P[i] == '!' || P[i] == '^') {
    Negated = true;
    ++i;
  }
  bool Hit = false;
  const size_t Close = End - 1;
  for (bool First = true; i < Close; First = false) {
    if (P[i] == ']' && !First) break;
    if (P[i] == '\\') ++i;
    const unsigned char Low = static_cast<unsigned char>(P[i]);
    unsigned char High = Low;
    ++i;
    if (i + 1 < Close && P[i] == '-') {
      ++i;
      if (P[i] == '\\') ++i;
      High = static_cast<unsigned char>(P[i]);
      ++i;
    }
    const unsigned char Byte = static_cast<unsigned char>(C);
    if (Byte >= Low && Byte <= High) Hit = true;
  }
  return Hit != Negated;
}

// Glob matching: '*' and '?' and classes never take a '/'; a "**" that is
// a whole part takes any number of folders ("a/**" everything below a).
bool GlobMatch(std::string_view P, std::string_view T) {
  size_t p = 0, t = 0;
  while (p < P.size()) {
    const char C = P[p];
    if (C == '*') {
      size_t Stars = p;
      while (Stars < P.size() && P[Stars] == '*') ++Stars;
      const bool Folders = Stars - p >= 2 && (p == 0 || P[p - 1] == '/') &&
                           (Stars == P.size() || P[Stars] == '/');
      if (Folders) {
        if (Stars == P.size()) return true;
        const std::string_view Rest = P.substr(Stars + 1);
        for (size_t k = t;;) {
          if (GlobMatch(Rest, T.substr(k))) return true;
          k = T.find('/', k);
          if (k == std::string_view::npos) return false;
          ++k;
        }
      }
      const std::string_view Rest = P.substr(Stars);
      for (size_t k = t;; ++k) {
        if (GlobMatch(Rest, T.substr(k))) return true;
        if (k == T.size() || T[k] == '/') return false;
      }
    }
    if (t == T.size()) return false;
    if (C == '?') {
      if (T[t] == '/') return false;
    } else if (C == '[') {
      const size_t End = ClassEnd(P, p);
      if (T[t] == '/' || !InClass(P, p, End, T[t])) return false;
      p = End;
      ++t;
      continue;
    } else {
      if (C == '\\') ++p;
      if (P[p] != T[t]) return false;
    }
    ++p;
    ++t;
  }
  return t == T.size();
}

std::mutex RulesLock;
std::shared_ptr<const TIgnoreRules> Rules;  // guarded by RulesLock
std::atomic<bool> AnyRules{false};
std::atomic<uint64_t> RulesGeneration{0};

}  // namespace

bool TIgnoreRules::AddLine(std::string_view Line, std::string& Why) {
  if (!Line.empty() && Line.back() == '\r') Line.remove_suffix(1);
  if (Line.empty() || Line[0] == '#') return true;
  // Blanks at the end are dropped unless a '\' keeps one.
  while (!Line.empty() && (Line.back() == ' ' || Line.back() == '\t')) {
    size_t Escapes = 0;
    while (Escapes + 1 < Line.size() && Line[Line.size() - 2 - Escapes] == '\\') ++Escapes;
    if (Escapes % 2 == 1) break;
    Line.remove_suffix(1);
  }
  if (Line.empty()) return true;
  TRule Rule;
  if (Line[0] == '!') {
    Rule.Negated = true;
    Line.remove_prefix(1);
  }
  while (!Line.empty() && Line.back() == '/') {
    Rule.FolderOnly = true;
    Line.remove_suffix(1);
  }
  if (!Line.empty() && Line[0] == '/') {
    Rule.WholeName = true;
    while (!Line.empty() && Line[0] == '/') Line.remove_prefix(1);
  }
  if (Line.empty()) {
    Why = "no name in it";
    return false;
  }
  if (Line.find('/') != std::string_view::npos) Rule.WholeName = true;
  for (size_t i = 0; i < Line.size(); ++i) {
    if (Line[i] == '\\') {
      if (++i == Line.size()) {
        Why = "a \\ at its end escapes nothing";
        return false;
      }
    } else if (Line[i] == '[') {
      const size_t End = ClassEnd(Line, i);
      if (End == std::string_view::npos) {
        Why = "a [ without its ]";
        return false;
      }
      i = End - 1;
    }
  }
  Rule.Glob = FoldCase ? platform::FoldLetterCase(Line) : std::string(Line);
  Rules.push_back(std::move(Rule));
  return true;
}

void TIgnoreRules::AddText(std::string_view Text, std::vector<TIgnoreProblem>& Problems) {
  int Number = 0;
  while (!Text.empty()) {
    ++Number;
    const size_t End = Text.find('\n');
    const std::string_view Line = Text.substr(0, End);
    Text.remove_prefix(End == std::string_view::npos ? Text.size() : End + 1);
    std::string Why;
    if (!AddLine(Line, Why)) {
      std::string Shown(Line);
      if (!Shown.empty() && Shown.back() == '\r') Shown.pop_back();
      Problems.push_back({Number, std::move(Shown), std::move(Why)});
    }
  }
}

bool TIgnoreRules::Excludes(std::string_view Name, bool Directory) const {
  const size_t Slash = Name.rfind('/');
  const std::string_view Last = Slash == std::string_view::npos ? Name : Name.substr(Slash + 1);
  for (size_t i = Rules.size(); i-- > 0;) {
    const TRule& Rule = Rules[i];
    if (Rule.FolderOnly && !Directory) continue;
    if (GlobMatch(Rule.Glob, Rule.WholeName ? Name : Last)) return !Rule.Negated;
  }
  return false;
}

bool TIgnoreRules::Ignores(std::string_view Name, bool Directory) const {
  if (Rules.empty()) return false;
  const std::string Key = FoldCase ? platform::FoldLetterCase(Name) : std::string(Name);
  // As with git, nothing below an ignored folder comes back by a later "!".
  for (size_t Slash = Key.find('/'); Slash != std::string::npos; Slash = Key.find('/', Slash + 1)) {
    if (Excludes(std::string_view(Key).substr(0, Slash), true)) return true;
  }
  return Excludes(Key, Directory);
}

void SetIgnoreRules(std::shared_ptr<const TIgnoreRules> Given) {
  const bool Any = Given && Given->Count() > 0;
  std::lock_guard<std::mutex> Hold(RulesLock);
  Rules = std::move(Given);
  AnyRules.store(Any);
  RulesGeneration.fetch_add(1);
}

uint64_t IgnoreRulesGeneration() { return RulesGeneration.load(); }

std::shared_ptr<const TIgnoreRules> CurrentIgnoreRules() {
  std::lock_guard<std::mutex> Hold(RulesLock);
  return Rules;
}

bool IsIgnoredName(std::string_view Name, bool Directory) {
  if (!AnyRules.load(std::memory_order_relaxed)) return false;
  const std::shared_ptr<const TIgnoreRules> Now = CurrentIgnoreRules();
  return Now && Now->Ignores(Name, Directory);
}

}  // namespace pondix
