// The texts of --help and --version.
#pragma once

#include <string>

namespace pondix {

// "Pondix v1.0", as the banner shows it.
std::string ProgramTitle();

// The usage: every option with its default, and the common examples.
std::string UsageText();

// The version in the GNU form: "pondix 1.0", the copyright, the licence.
std::string VersionText();

}  // namespace pondix
