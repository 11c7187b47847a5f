// The program's settings, filled once from the command line and environment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/command_line.h"

namespace pondix {

struct TPondixConfig {
  std::string Name;    // terminal name: ASCII letters, digits, '-', '_'; never empty
  std::string Folder;  // absolute path of the synced folder
  uint16_t UdpPort = 7731;
  uint16_t TcpPort = 7732;
  bool Sound = false;
  bool ShareClipboard = false;
};

// The longest terminal name a discovery datagram can carry.
constexpr size_t MaxTerminalNameBytes = 255;

// Fills Config from CommandLine and the environment. Throws platform::TError
// "Folder does not exist: <path>" when the folder option names no directory.
void LoadConfig(TPondixConfig& Config, platform::TCommandLine& CommandLine);

// True when every character is A-Z, a-z, 0-9, '-' or '_' (the empty text too).
bool IsValidName(std::string_view Name);

// adjective-noun, for example calm-owl.
std::string RandomName();

// Parses a port value: blanks, one sign, decimal or hex after "$", "x",
// "0x"; must fit a signed 32-bit integer. False when it does not parse.
bool ParsePortValue(std::string_view Text, uint16_t& Port);

}  // namespace pondix
