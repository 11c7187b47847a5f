// The texts of --help and --version.
#pragma once

#include <string>

namespace pondix {

// "Pondix v1.0", as the banner and --version show it.
std::string ProgramTitle();

// The usage: every option with its default, and the common examples.
std::string UsageText();

// The version and the build: system and OpenSSL version.
std::string VersionText();

}  // namespace pondix
