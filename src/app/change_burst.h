// The local changes of one round, and the lines that name them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace pondix {

// The names a round of local changes announces: each once, in the order
// first reported. Not thread safe: its owner (the watcher's thread) uses it.
class TChangeBurst {
 public:
  // A round of more names than this shows the first ones and a count of the rest.
  static constexpr size_t MaxNamesShown = 10;

  void Add(const std::string& Name);
  bool Empty() const { return Seen.empty(); }
  size_t Count() const { return Seen.size(); }

  // The lines that announce the round, the first stamped with Time
  // ("hh:nn:ss"), and the round emptied: one name is one line; several are
  // a count line, then up to MaxNamesShown names and how many more.
  std::vector<std::string> TakeLines(std::string_view Time);

 private:
  std::vector<std::string> Shown;  // the first MaxNamesShown names
  std::unordered_set<std::string> Seen;
};

}  // namespace pondix
