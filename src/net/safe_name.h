// The one rule for names that arrive from the network and may become a
// local path: they must stay inside the synced folder.
#pragma once

#include <string_view>

namespace pondix {

// True when Name is a relative '/'-separated path that can only name
// something inside the folder: not empty, no ".." anywhere, no leading '/',
// no empty component, and every component a name this system can hold
// (no drive or UNC prefix, device name or NUL).
bool IsSafeWireName(std::string_view Name);

}  // namespace pondix
