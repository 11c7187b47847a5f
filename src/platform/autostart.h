// Starting the program at login, for the current user, without
// administrator rights.
#pragma once

#include <string>

namespace pondix::platform {

// True where the program itself registers the start at login (the user's
// Run key on Windows); false where the system's service manager does it
// (a systemd user unit on Linux), and the functions below do nothing.
bool AutostartSupported();

// Registers Command (a whole command line, quoted as the system wants) to
// run at this user's login under Name, replacing what Name held. False with
// Error set when it cannot.
bool AddAutostart(const std::string& Name, const std::string& Command, std::string& Error);

// Removes Name's start at login; true also when there was none.
bool RemoveAutostart(const std::string& Name, std::string& Error);

// The command registered under Name, or empty.
std::string AutostartCommand(const std::string& Name);

}  // namespace pondix::platform
