// The program's settings, filled once from the command line and environment.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/group_key.h"
#include "core/types.h"
#include "platform/command_line.h"

namespace pondix {

struct TPondixConfig {
  std::string Name;    // terminal name: ASCII letters, digits, '-', '_'; never empty
  std::string Folder;  // absolute path of the synced folder
  uint16_t UdpPort = 7731;
  uint16_t TcpPort = 7732;
  bool Sound = false;
  bool ShareClipboard = false;
  int TrashDays = DefaultTrashDays;  // days removed and replaced files are kept; 0: no trash
  // The private group's keys (from --key-file or PONDIX_KEY); none for the
  // open mode. The passphrase itself is not kept.
  std::shared_ptr<const TGroupKey> Group;
  // Peers named with --peer, greeted by unicast as well; in the order given.
  std::vector<TStaticPeer> StaticPeers;
  // Patterns of --ignore, in order: names this computer keeps out of sync.
  std::vector<std::string> Ignore;
  // What becomes of deletions held back by the guard against mass
  // deletions: --confirm-deletions lets them go to the peers, --fetch-back
  // forgets them, so that the files come back from the peers.
  bool ConfirmDeletions = false;
  bool FetchBack = false;
};

// The largest key file read; a passphrase is one line.
constexpr int64_t MaxKeyFileSize = 65536;

// The longest terminal name a discovery datagram can carry.
constexpr size_t MaxTerminalNameBytes = 255;

// Bad use of the command line: unknown options, options in the wrong form,
// bad or empty values, more than one folder. Problems names each as the user
// typed it, in the order found; what() joins them.
class TUsageError : public std::runtime_error {
 public:
  explicit TUsageError(std::vector<std::string> Problems);
  const std::vector<std::string>& Problems() const { return List; }

 private:
  std::vector<std::string> List;
};

// Fills Config from CommandLine and the environment. The folder is --folder's
// value or the one plain argument. Throws TUsageError when the command line
// is used wrongly (before anything else is checked); then platform::TError
// "Folder does not exist: <path>" when the folder names no directory, and an
// error naming the file when the key file is missing, unreadable or holds no
// passphrase. LoadConfig prints nothing.
void LoadConfig(TPondixConfig& Config, platform::TCommandLine& CommandLine);

// The passphrase in a key file's text: its first line, without its line end.
std::string PassphraseOfKeyFile(std::string_view Text);

// True when every character is A-Z, a-z, 0-9, '-' or '_' (the empty text too).
bool IsValidName(std::string_view Name);

// adjective-noun, for example calm-owl.
std::string RandomName();

// True when the command line asks to put files back from the trash (and
// then exit) instead of running as a peer; Since receives the date-time
// given with it, or stays empty for the default, the last hour.
bool WantsRestore(platform::TCommandLine& CommandLine, std::string& Since);

// Parses the days of --trash-days: decimal digits, at most 99999. False
// (Days unchanged) for anything else.
bool ParseTrashDays(std::string_view Text, int& Days);

// Parses a port value: blanks, one sign, decimal or hex after "$", "x",
// "0x". False (Port unchanged) when it does not parse or is not a port from
// 1 to 65535.
bool ParsePortValue(std::string_view Text, uint16_t& Port);

// Parses --peer's HOST[:PORT]; the port is DefaultPort when not given.
// False (Peer unchanged) for an empty host, a blank in it, or a bad port.
bool ParseStaticPeer(std::string_view Text, uint16_t DefaultPort, TStaticPeer& Peer);

}  // namespace pondix
