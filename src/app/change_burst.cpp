#include "app/change_burst.h"

#include <cstdint>
#include <utility>

#include "core/captions.h"

namespace pondix {

void TChangeBurst::Add(const std::string& Name) {
  if (!Seen.insert(Name).second) return;
  if (Shown.size() < MaxNamesShown) Shown.push_back(Name);
}

std::vector<std::string> TChangeBurst::TakeLines(std::string_view Time) {
  std::vector<std::string> Lines;
  if (Seen.empty()) return Lines;
  const std::string Stamp = FormatCaption("[%] ", {Time});
  const size_t Count = Seen.size();
  if (Count == 1) {
    Lines.push_back(Stamp + FormatCaption(CaptionFileChanged, {Shown.front()}));
  } else {
    Lines.push_back(Stamp + FormatCaption(CaptionChangeCount, {int64_t(Count)}));
    for (const std::string& Name : Shown)
      Lines.push_back(FormatCaption(CaptionChangedName, {Name}));
    if (Count > Shown.size())
      Lines.push_back(FormatCaption(CaptionMoreNames, {int64_t(Count - Shown.size())}));
  }
  Shown.clear();
  // A large round's names are not kept once said.
  std::unordered_set<std::string>().swap(Seen);
  return Lines;
}

}  // namespace pondix
