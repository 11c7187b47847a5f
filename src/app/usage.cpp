#include "app/usage.h"

#include "core/config.h"
#include "core/types.h"
#include "platform/autostart.h"
#include "platform/command_line.h"
#include "platform/system.h"

// The year of the copyright that --version shows (packaging/copyright).
#define PONDIX_COPYRIGHT_YEAR "2026"

#ifndef PONDIX_VERSION
#error "PONDIX_VERSION comes from the project's version in CMakeLists.txt"
#endif

namespace pondix {

std::string ProgramTitle() { return std::string("Pondix v") + PONDIX_VERSION; }

std::string UsageText() {
  const TPondixConfig Defaults;
  const std::string Program = platform::ExecutableName();
  const bool SlashSwitches = platform::TCommandLine::NativeSwitchPrefixes().find('/') !=
                             std::string_view::npos;
  std::string Text;
  Text += "Usage: " + Program + " [options] [--] [FOLDER]\n";
  Text += "Keeps a folder alike on every computer of the local network that runs " + Program +
          ".\n\n";
  Text += "FOLDER, or --folder, is the folder to sync [the working directory].\n\n";
  Text += "Options (default in brackets):\n";
  Text += "  --folder DIR          the folder to sync [the working directory]\n";
  Text += "  --name NAME           this computer's name among the peers: letters, digits,\n";
  Text += "                        - and _ [the computer's name]\n";
  Text += "  --peer HOST[:PORT]    greet this peer directly too, for peers on another subnet,\n";
  Text += "                        across a VPN or where broadcasts are dropped; repeatable;\n";
  Text += "                        one side is enough [none]\n";
  Text += "  --ignore PATTERN      keep names matching PATTERN out of sync on this computer,\n";
  Text += "                        as a line of .pondixignore; repeatable [none]\n";
  Text += "  --udp-port PORT       discovery port, the same on every peer [" +
          std::to_string(Defaults.UdpPort) + "]\n";
  Text += "  --tcp-port PORT       transfer port [" + std::to_string(Defaults.TcpPort) + "]\n";
  Text += "  --trash-days DAYS     keep removed and replaced files this long, 0 for no trash [" +
          std::to_string(DefaultTrashDays) + "]\n";
  Text += "  --key-file FILE       a private group whose key is the file's first line\n";
  Text += "                        [the PONDIX_KEY variable; without it, the open group]\n";
  Text += "  --clipboard           share clipboard text with the peers [off]\n";
  Text += "  --sound               beep when peers come and go [off]\n";
  Text += "  --confirm-deletions   let a mass deletion held back go to the peers\n";
  Text += "  --fetch-back          fetch the files of a mass deletion held back from the peers\n";
  Text += "  --restore [SINCE]     put back files removed since SINCE (\"2026-12-16 10:15\")\n";
  Text += "                        and exit [the last hour]\n";
  if (platform::AutostartSupported()) {
    Text += "  --autostart on|off    start at login with this folder, or no longer, and exit\n";
  }
  Text += std::string("  --help, -h") + (SlashSwitches ? ", /?" : "    ") +
          "        show this text and exit\n";
  Text += "  --version             show the version and exit\n";
  Text += "  --                    what follows is the folder, even when it starts with -\n\n";
  Text += "Exit status:\n";
  Text += "  0  stopped normally (Ctrl+C, SIGTERM), or --help, --version, or a --restore\n";
  Text += "     or --autostart that did its work\n";
  Text += "  1  cannot start: the folder is missing, the key file cannot be used, another\n";
  Text += "     copy already syncs the folder; or a --restore or --autostart that failed\n";
  Text += "  2  bad use of the command line: an unknown option, a bad or empty value,\n";
  Text += "     more than one folder, a bad --restore or --autostart value\n\n";
  Text += "Examples:\n";
  Text += "  " + Program + " Shared\n";
  Text += "  " + Program + " --folder Shared --peer 192.168.1.20 --peer office-pc:7800\n";
  return Text;
}

std::string VersionText() {
  // The GNU form: name and version, then copyright and licence.
  return std::string("pondix ") + PONDIX_VERSION + "\n" + "Copyright (C) " + PONDIX_COPYRIGHT_YEAR +
         " The Pondix developers\n" +
         "License: Apache-2.0 <https://www.apache.org/licenses/LICENSE-2.0>\n" +
         "This is free software: you are free to change and redistribute it.\n" +
         "There is NO WARRANTY, to the extent permitted by law.\n";
}

}  // namespace pondix
