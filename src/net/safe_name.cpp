#include "net/safe_name.h"

#include "platform/names.h"

namespace pondix {

bool IsSafeWireName(std::string_view Name) {
  if (Name.empty() || Name.find("..") != std::string_view::npos || Name[0] == '/') return false;
  size_t Start = 0;
  for (;;) {
    size_t End = Name.find('/', Start);
    std::string_view Component =
        Name.substr(Start, End == std::string_view::npos ? std::string_view::npos : End - Start);
    if (!platform::IsAllowedNameComponent(Component)) return false;
    if (End == std::string_view::npos) return true;
    Start = End + 1;
  }
}

}  // namespace pondix
