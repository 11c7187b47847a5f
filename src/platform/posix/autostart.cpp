#include "platform/autostart.h"

namespace pondix::platform {

// systemd starts the program at login: the installed user unit.

bool AutostartSupported() { return false; }

bool AddAutostart(const std::string&, const std::string&, std::string& Error) {
  Error = "use systemctl --user enable --now pondix";
  return false;
}

bool RemoveAutostart(const std::string&, std::string& Error) {
  Error = "use systemctl --user disable --now pondix";
  return false;
}

std::string AutostartCommand(const std::string&) { return {}; }

}  // namespace pondix::platform
