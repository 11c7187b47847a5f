// Which file names this system can hold, and which it takes for one file.
#pragma once

#include <string>
#include <string_view>

namespace pondix::platform {

// True when Component can be one path component of a file inside a folder
// here: not empty, not "." or "..", no separator and no NUL; on Windows
// also no ':' '\\' '<' '>' '"' '|' '?' '*' or control character, not a
// reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, also with an
// extension), and no '.' or ' ' at its end (the system strips them, so
// "a.txt." would open a.txt).
bool IsAllowedNameComponent(std::string_view Component);

// True when the file system that holds the directory Folder takes two names
// that differ only in letter case for one file: on Windows always; here
// only where a probe in Folder shows it (vfat, ext4 with casefold). A
// folder that cannot be probed counts as exact.
bool FoldsLetterCase(const std::string& Folder);

// The form of a UTF-8 name under which a file system that folds letter
// case takes names for one file: on Windows the upper case of each UTF-16
// unit, as NTFS compares (so "\xC3\x84" and "\xC3\xA4", Ä and ä, fold
// together); here the ASCII letters in lower case. Any thread.
std::string FoldLetterCase(std::string_view Name);

}  // namespace pondix::platform
