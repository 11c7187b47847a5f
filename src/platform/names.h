// Which file names this system can hold.
#pragma once

#include <string_view>

namespace pondix::platform {

// True when Component can be one path component of a file inside a folder
// here: not empty, not "." or "..", no separator and no NUL; on Windows
// also no ':' '\\' '<' '>' '"' '|' '?' '*' or control character, and not a
// reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, also with an
// extension).
bool IsAllowedNameComponent(std::string_view Component);

}  // namespace pondix::platform
