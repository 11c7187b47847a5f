#include "platform/names.h"

#include <cctype>
#include <string>

namespace pondix::platform {

namespace {

// Device names stay devices whatever extension follows and whatever trailing
// dots or blanks Windows strips.
bool IsReservedDeviceName(std::string_view Component) {
  std::string Stem(Component.substr(0, Component.find('.')));
  while (!Stem.empty() && (Stem.back() == ' ' || Stem.back() == '.')) Stem.pop_back();
  for (char& C : Stem) C = char(std::toupper(static_cast<unsigned char>(C)));
  if (Stem == "CON" || Stem == "PRN" || Stem == "AUX" || Stem == "NUL") return true;
  if (Stem.size() == 4 && (Stem.compare(0, 3, "COM") == 0 || Stem.compare(0, 3, "LPT") == 0))
    return Stem[3] >= '1' && Stem[3] <= '9';
  return false;
}

}  // namespace

bool IsAllowedNameComponent(std::string_view Component) {
  if (Component.empty() || Component == "." || Component == "..") return false;
  for (char C : Component) {
    if (static_cast<unsigned char>(C) < 0x20) return false;
    if (std::string_view("/\\:<>\"|?*").find(C) != std::string_view::npos) return false;
  }
  return !IsReservedDeviceName(Component);
}

}  // namespace pondix::platform
