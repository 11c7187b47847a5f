#include "platform/command_line.h"

namespace pondix::platform {

TCommandLine TCommandLine::FromProcess(int Argc, char** Argv) {
  std::vector<std::string> Words;
  for (int i = 1; i < Argc; ++i) Words.emplace_back(Argv[i]);
  return TCommandLine(std::move(Words), NativeSwitchPrefixes());
}

std::string_view TCommandLine::NativeSwitchPrefixes() { return "-"; }

}  // namespace pondix::platform
