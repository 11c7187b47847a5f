#include "platform/names.h"

namespace pondix::platform {

bool IsAllowedNameComponent(std::string_view Component) {
  if (Component.empty() || Component == "." || Component == "..") return false;
  return Component.find('/') == std::string_view::npos &&
         Component.find('\0') == std::string_view::npos;
}

}  // namespace pondix::platform
