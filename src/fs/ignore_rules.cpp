#include "fs/ignore_rules.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/names.h"

namespace pondix {

size_t IgnoreClassEnd(std::string_view P, size_t Open) {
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

namespace {

// The bytes the class P[Open, End) takes; never a '/'.
std::bitset<256> ClassBytes(std::string_view P, size_t Open, size_t End) {
  size_t i = Open + 1;
  const bool Negated = P[i] == '!' || P[i] == '^';
  if (Negated) ++i;
  std::bitset<256> Bytes;
  const size_t Close = End - 1;
  for (bool First = true; i < Close; First = false) {
    if (P[i] == ']' && !First) break;
    if (P[i] == '\\') ++i;
    const unsigned Low = static_cast<unsigned char>(P[i++]);
    unsigned High = Low;
    if (i + 1 < Close && P[i] == '-') {
      if (P[++i] == '\\') ++i;
      High = static_cast<unsigned char>(P[i++]);
    }
    for (unsigned Byte = Low; Byte <= High; ++Byte) Bytes.set(Byte);
  }
  if (Negated) Bytes.flip();
  Bytes.reset('/');
  return Bytes;
}

}  // namespace

bool TIgnoreGlob::Compile(std::string_view P, std::string& Why) {
  Steps.clear();
  Classes.clear();
  MinLength = 0;
  for (size_t p = 0; p < P.size();) {
    if (P[p] == '*') {
      size_t Stars = p;
      while (Stars < P.size() && P[Stars] == '*') ++Stars;
      const bool WholePart = Stars - p >= 2 && (p == 0 || P[p - 1] == '/') &&
                             (Stars == P.size() || P[Stars] == '/');
      if (!WholePart) {
        Steps.push_back({skStar});
        p = Stars;
      } else if (Stars == P.size()) {
        Steps.push_back({skAll});
        p = Stars;
      } else {
        // "**/**/" takes what one "**/" takes: one of them keeps the steps
        // (and the time a byte costs) in proportion to the bytes a match takes.
        if (Steps.empty() || Steps.back().Kind != skFolderPart) {
          Steps.push_back({skFolders});
          Steps.push_back({skFolderPart});
        }
        p = Stars + 1;
      }
      continue;
    }
    ++MinLength;
    if (P[p] == '?') {
      Steps.push_back({skOne});
      ++p;
    } else if (P[p] == '[') {
      const size_t End = IgnoreClassEnd(P, p);
      if (End == std::string_view::npos) {
        Why = "a [ without its ]";
        return false;
      }
      Classes.push_back(ClassBytes(P, p, End));
      Steps.push_back({skClass, 0, uint32_t(Classes.size() - 1)});
      p = End;
    } else {
      if (P[p] == '\\' && ++p == P.size()) {
        Why = "a \\ at its end escapes nothing";
        return false;
      }
      Steps.push_back({skByte, static_cast<unsigned char>(P[p])});
      ++p;
    }
  }
  const auto Plain = [](const TStep& Step) { return Step.Kind == skByte; };
  const auto HeadEnd = std::find_if_not(Steps.begin(), Steps.end(), Plain);
  Head.clear();
  for (auto i = Steps.begin(); i != HeadEnd; ++i) Head += char(i->Byte);
  const auto TailBegin = std::find_if_not(Steps.rbegin(), Steps.rend(), Plain).base();
  Tail.clear();
  for (auto i = TailBegin; i != Steps.end(); ++i) Tail += char(i->Byte);
  return true;
}

size_t TIgnoreGlob::Close(std::vector<char>& Live, size_t Reach) const {
  // Steps taken without a byte all lead forward: one pass in order.
  for (size_t i = 0; i < Reach && i < Steps.size(); ++i) {
    if (!Live[i]) continue;
    const TStepKind Kind = Steps[i].Kind;
    if (Kind == skStar || Kind == skAll || Kind == skFolders) {
      Live[i + 1] = 1;
      Reach = std::max(Reach, i + 2);
    }
    if (Kind == skFolders) {
      Live[i + 2] = 1;  // no folder at all
      Reach = std::max(Reach, i + 3);
    }
  }
  return Reach;
}

void TIgnoreGlob::Run(std::string_view Name, std::span<const size_t> Ends,
                      std::span<char> Hit) const {
  std::fill(Hit.begin(), Hit.end(), 0);
  if (Ends.empty() || Ends.back() < MinLength) return;
  // Most names miss a pattern by its plain start or end: no need to run it.
  if (!Name.starts_with(Head)) return;
  if (std::none_of(Ends.begin(), Ends.end(),
                   [&](size_t End) { return Name.substr(0, End).ends_with(Tail); })) {
    return;
  }
  const size_t Done = Steps.size();  // the place past the last step: a match
  // Live[i]: the bytes read so far can bring the pattern to step i; none
  // is at Reach or past it. Kept per thread: a scan matches many names.
  thread_local std::vector<char> Live, Next;
  Live.assign(Done + 1, 0);
  Next.assign(Done + 1, 0);
  Live[0] = 1;
  size_t Reach = Close(Live, 1);
  for (size_t t = 0, k = 0;; ++t) {
    for (; k < Ends.size() && Ends[k] == t; ++k) Hit[k] = Live[Done];
    if (k == Ends.size()) return;
    const unsigned char C = static_cast<unsigned char>(Name[t]);
    size_t NextReach = 0;
    for (size_t i = 0; i < Reach && i < Done; ++i) {
      if (!Live[i]) continue;
      Live[i] = 0;  // leaves Live clear to take the byte after next
      const TStep& Step = Steps[i];
      size_t To = SIZE_MAX;
      switch (Step.Kind) {
        case skByte: if (C == Step.Byte) To = i + 1; break;
        case skOne: if (C != '/') To = i + 1; break;
        case skClass: if (Classes[Step.Class].test(C)) To = i + 1; break;
        case skStar: if (C != '/') To = i; break;
        case skAll: To = i; break;
        case skFolders: break;
        case skFolderPart: To = C == '/' ? i - 1 : i; break;
      }
      if (To == SIZE_MAX) continue;
      Next[To] = 1;
      NextReach = std::max(NextReach, To + 1);
    }
    if (NextReach == 0) return;
    Live[Done] = 0;
    Reach = Close(Next, NextReach);
    Live.swap(Next);
  }
}

void TIgnoreGlob::MatchPrefixes(std::string_view Name, const std::vector<size_t>& Ends,
                                std::vector<char>& Hit) const {
  Hit.resize(Ends.size());
  Run(Name, Ends, Hit);
}

bool TIgnoreGlob::Matches(std::string_view Name) const {
  const size_t End = Name.size();
  char Hit = 0;
  Run(Name, {&End, 1}, {&Hit, 1});
  return Hit != 0;
}

std::vector<size_t> FolderEnds(std::string_view Name) {
  std::vector<size_t> Ends;
  for (size_t Slash = Name.find('/'); Slash != std::string_view::npos;
       Slash = Name.find('/', Slash + 1)) {
    Ends.push_back(Slash);
  }
  Ends.push_back(Name.size());
  return Ends;
}

bool IgnoreGlobMatches(std::string_view Pattern, std::string_view Name) {
  TIgnoreGlob Glob;
  std::string Why;
  return Glob.Compile(Pattern, Why) && Glob.Matches(Name);
}

namespace {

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
  if (!Rule.Glob.Compile(FoldCase ? platform::FoldLetterCase(Line) : std::string(Line), Why)) {
    return false;
  }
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

bool TIgnoreRules::Ignores(std::string_view Name, bool Directory) const {
  if (Rules.empty()) return false;
  const std::string Key = FoldCase ? platform::FoldLetterCase(Name) : std::string(Name);
  // Key[0, Ends[k]) is the k-th folder on the way; the last is the name.
  const std::vector<size_t> Ends = FolderEnds(Key);
  // Each of them is decided by the last rule that matches it.
  enum TVerdict : char { vdOpen, vdExcluded, vdKept };
  std::vector<TVerdict> Verdict(Ends.size(), vdOpen);
  size_t Open = Ends.size();
  std::vector<char> Hit(Ends.size());
  for (size_t i = Rules.size(); i-- > 0 && Open > 0;) {
    const TRule& Rule = Rules[i];
    if (Rule.WholeName) {
      Rule.Glob.MatchPrefixes(Key, Ends, Hit);
    } else {
      for (size_t k = 0, Begin = 0; k < Ends.size(); Begin = Ends[k++] + 1) {
        Hit[k] = Rule.Glob.Matches(std::string_view(Key).substr(Begin, Ends[k] - Begin));
      }
    }
    for (size_t k = 0; k < Ends.size(); ++k) {
      const bool Folder = k + 1 < Ends.size() || Directory;
      if (Verdict[k] != vdOpen || !Hit[k] || (Rule.FolderOnly && !Folder)) continue;
      Verdict[k] = Rule.Negated ? vdKept : vdExcluded;
      --Open;
    }
  }
  // As with git, nothing below an ignored folder comes back by a later "!".
  return std::find(Verdict.begin(), Verdict.end(), vdExcluded) != Verdict.end();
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
