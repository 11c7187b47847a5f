// The rules' glob matching done the plain way: every place each star could
// end is tried in turn, so its time grows exponentially with the stars. It
// is no part of the program; tests and the fuzzer hold the real matcher
// (TIgnoreGlob) to it on short inputs; the two share only where a class
// ends. The pattern must be one that TIgnoreGlob::Compile accepts.
#pragma once

#include <string_view>

#include "fs/ignore_rules.h"

namespace pondix::reference {

// Whether C is one of the class P[Open, End), read at each byte.
inline bool InClass(std::string_view P, size_t Open, size_t End, char C) {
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

// What TIgnoreGlob::Matches answers, the slow way.
inline bool GlobMatch(std::string_view P, std::string_view T) {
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
      const size_t End = IgnoreClassEnd(P, p);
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

}  // namespace pondix::reference
