#include "core/config.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <random>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/system.h"

namespace pondix {

namespace {

const char* const Adjectives[32] = {
    "fast", "calm", "bold", "warm", "cool", "keen", "wise", "wild", "soft", "dark", "tall",
    "deep", "fair", "good", "kind", "pure", "rich", "safe", "true", "vast", "free", "glad",
    "just", "neat", "rare", "slim", "sure", "tidy", "wary", "mild", "pale", "deft"};

const char* const Nouns[32] = {
    "fox", "owl", "elk",  "bee",  "cat",  "dog",  "bat",  "ant",  "yak",  "emu",  "jay",
    "ram", "cod", "hen",  "ape",  "cow",  "pig",  "rat",  "fly",  "bug",  "wren", "deer",
    "swan", "toad", "wolf", "bear", "lynx", "mole", "hare", "seal", "crab", "dove"};

}  // namespace

std::string PassphraseOfKeyFile(std::string_view Text) {
  const size_t End = Text.find_first_of("\r\n");
  return std::string(Text.substr(0, End));
}

namespace {

// Wipes a text that held key material before it is freed.
struct TWiped {
  std::string Text;
  ~TWiped() { OPENSSL_cleanse(Text.data(), Text.size()); }
};

// KeyFile: --key-file's value, or empty for the PONDIX_KEY variable.
std::shared_ptr<const TGroupKey> LoadGroupKey(const std::string& KeyFile) {
  TWiped Passphrase;
  if (!KeyFile.empty()) {
    std::unique_ptr<platform::TFileReader> File = platform::TFileReader::Open(KeyFile);
    if (!File) throw platform::TError("Key file cannot be read: " + KeyFile);
    TWiped Text;
    Text.Text.resize(size_t(MaxKeyFileSize));
    const int64_t Filled = platform::ReadUpTo(*File, Text.Text.data(), Text.Text.size());
    if (Filled < 0) throw platform::TError("Key file cannot be read: " + KeyFile);
    Passphrase.Text = PassphraseOfKeyFile(std::string_view(Text.Text.data(), size_t(Filled)));
    if (Passphrase.Text.empty())
      throw platform::TError("Key file holds no key on its first line: " + KeyFile);
  } else {
    Passphrase.Text = platform::GetEnv("PONDIX_KEY");
    if (Passphrase.Text.empty()) return nullptr;
  }
  return DeriveGroupKey(Passphrase.Text);
}

}  // namespace

namespace {

std::string BadValue(std::string_view Option, std::string_view Given, std::string_view Wanted) {
  return "--" + std::string(Option) + " \"" + std::string(Given) + "\" is not " +
         std::string(Wanted);
}

std::string JoinedProblems(const std::vector<std::string>& Problems) {
  std::string Text;
  for (const std::string& Problem : Problems) Text += (Text.empty() ? "" : "; ") + Problem;
  return Text;
}

}  // namespace

TUsageError::TUsageError(std::vector<std::string> Problems)
    : std::runtime_error(JoinedProblems(Problems)), List(std::move(Problems)) {}

bool IsValidName(std::string_view Name) {
  for (char C : Name) {
    bool Ok = (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') ||
              C == '-' || C == '_';
    if (!Ok) return false;
  }
  return true;
}

std::string RandomName() {
  // Seeded from the clock at every call, as two copies started at the same
  // moment on different machines should still tend to differ.
  std::mt19937 Generator(uint32_t(platform::UnixTimeMs() ^ (platform::TickMs() << 16)) ^
                         std::random_device{}());
  std::uniform_int_distribution<int> Index(0, 31);
  std::string Adjective = Adjectives[Index(Generator)];
  return Adjective + "-" + Nouns[Index(Generator)];
}

bool ParsePortValue(std::string_view Text, uint16_t& Port) {
  size_t Pos = 0;
  while (Pos < Text.size() && (Text[Pos] == ' ' || Text[Pos] == '\t')) ++Pos;
  bool Negative = false;
  if (Pos < Text.size() && (Text[Pos] == '+' || Text[Pos] == '-')) {
    Negative = Text[Pos] == '-';
    ++Pos;
  }
  int Base = 10;
  if (Pos < Text.size() && (Text[Pos] == '$' || Text[Pos] == 'x' || Text[Pos] == 'X')) {
    Base = 16;
    ++Pos;
  } else if (Pos + 1 < Text.size() && Text[Pos] == '0' &&
             (Text[Pos + 1] == 'x' || Text[Pos + 1] == 'X')) {
    Base = 16;
    Pos += 2;
  }
  if (Pos >= Text.size()) return false;
  int64_t Value = 0;
  for (; Pos < Text.size(); ++Pos) {
    char C = Text[Pos];
    int Digit;
    if (C >= '0' && C <= '9') Digit = C - '0';
    else if (Base == 16 && C >= 'a' && C <= 'f') Digit = C - 'a' + 10;
    else if (Base == 16 && C >= 'A' && C <= 'F') Digit = C - 'A' + 10;
    else return false;
    Value = Value * Base + Digit;
    if (Value > int64_t(INT32_MAX) + 1) return false;
  }
  if (Negative) Value = -Value;
  if (Value < 1 || Value > 65535) return false;
  Port = uint16_t(Value);
  return true;
}

bool ParseStaticPeer(std::string_view Text, uint16_t DefaultPort, TStaticPeer& Peer) {
  uint16_t Port = DefaultPort;
  std::string_view Host = Text;
  const size_t Colon = Text.rfind(':');
  if (Colon != std::string_view::npos) {
    Host = Text.substr(0, Colon);
    const std::string_view PortText = Text.substr(Colon + 1);
    // Decimal only here: "host:x10" is more likely a slip than hex.
    if (PortText.empty() || PortText.find_first_not_of("0123456789") != std::string_view::npos ||
        !ParsePortValue(PortText, Port))
      return false;
  }
  if (Host.empty() || Host.find_first_of(" \t:") != std::string_view::npos) return false;
  Peer.Host = std::string(Host);
  Peer.UdpPort = Port;
  return true;
}

bool WantsRestore(platform::TCommandLine& CommandLine, std::string& Since) {
  Since.clear();
  return CommandLine.Value("restore", "put back files removed since a local date-time", Since) ||
         CommandLine.Flag("restore", "put back files removed in the last hour");
}

bool ParseTrashDays(std::string_view Text, int& Days) {
  if (Text.empty() || Text.size() > 5) return false;
  int Value = 0;
  for (char C : Text) {
    if (C < '0' || C > '9') return false;
    Value = Value * 10 + (C - '0');
  }
  Days = Value;
  return true;
}

void LoadConfig(TPondixConfig& Config, platform::TCommandLine& CommandLine) {
  Config = TPondixConfig();
  std::vector<std::string> Problems;

  std::string Value;
  std::string FolderGiven;
  bool HasFolder = CommandLine.Value("folder", "folder to watch and sync", FolderGiven);

  CommandLine.Value("name", "terminal name", Config.Name);
  const std::string GivenName = Config.Name;

  if (CommandLine.Value("udp-port", "UDP discovery port", Value) &&
      !ParsePortValue(Value, Config.UdpPort))
    Problems.push_back(BadValue("udp-port", Value, "a port from 1 to 65535"));
  if (CommandLine.Value("tcp-port", "TCP transfer port", Value) &&
      !ParsePortValue(Value, Config.TcpPort))
    Problems.push_back(BadValue("tcp-port", Value, "a port from 1 to 65535"));

  Config.Sound = CommandLine.Flag("sound", "play sounds on peer events");
  Config.ShareClipboard = CommandLine.Flag("clipboard", "share clipboard with peers");
  if (CommandLine.Value("trash-days", "days to keep removed and replaced files (0: none)", Value) &&
      !ParseTrashDays(Value, Config.TrashDays))
    Problems.push_back(BadValue("trash-days", Value, "a number of days from 0 to 99999"));
  for (const std::string& Given :
       CommandLine.Values("peer", "a peer to greet directly, HOST or HOST:PORT (repeatable)")) {
    TStaticPeer Peer;
    if (ParseStaticPeer(Given, Config.UdpPort, Peer)) {
      Config.StaticPeers.push_back(std::move(Peer));
    } else {
      Problems.push_back(BadValue("peer", Given, "HOST or HOST:PORT (port 1 to 65535)"));
    }
  }

  Config.ConfirmDeletions = CommandLine.Flag(
      "confirm-deletions", "let the deletions held back as a mass deletion go to the peers");
  Config.FetchBack =
      CommandLine.Flag("fetch-back", "fetch the files of a held mass deletion back from the peers");
  if (Config.ConfirmDeletions && Config.FetchBack)
    Problems.push_back("--confirm-deletions and --fetch-back exclude each other");

  std::string KeyFile;
  CommandLine.Value("key-file", "private group: file whose first line is the group's key", KeyFile);
  Config.Ignore = CommandLine.Values("ignore", "a pattern of names not to sync (repeatable)");

  if (!IsValidName(Config.Name))
    Problems.push_back(BadValue("name", GivenName, "a name of letters, digits, - and _"));
  if (Config.Name.empty()) {
    std::string Computer = platform::GetEnv("COMPUTERNAME");
    if (Computer.empty() || !IsValidName(Computer)) {
      // Where the environment does not name the machine, the system may.
      Computer = platform::FallbackComputerName();
    }
    Config.Name = !Computer.empty() && IsValidName(Computer) ? Computer : RandomName();
  }
  // A datagram carries at most 255 name bytes; cut here so that the name sent
  // is the name this peer compares against.
  if (Config.Name.size() > MaxTerminalNameBytes) Config.Name.resize(MaxTerminalNameBytes);

  // Every option of the program has been asked about by now.
  for (const platform::TCommandLine::TMisfit& Misfit : CommandLine.Misfits()) {
    switch (Misfit.Kind) {
      case platform::TCommandLine::TMisfit::mkUnknown:
        Problems.push_back("Unknown option " + Misfit.Typed);
        break;
      case platform::TCommandLine::TMisfit::mkNeedsValue:
        Problems.push_back(Misfit.Typed + " needs a value");
        break;
      case platform::TCommandLine::TMisfit::mkTakesNoValue:
        Problems.push_back(Misfit.Typed + " takes no value (\"" + Misfit.Value + "\" given)");
        break;
      case platform::TCommandLine::TMisfit::mkEmptyValue:
        Problems.push_back(Misfit.Typed + " has an empty value");
        break;
    }
  }
  // After every flag: a plain word after a flag is a plain argument.
  const std::vector<std::string> Plain = CommandLine.PlainArguments();
  if (Plain.size() + (HasFolder ? 1 : 0) > 1) {
    std::string Given = HasFolder ? "\"" + FolderGiven + "\" (--folder)" : "";
    for (const std::string& Word : Plain) Given += (Given.empty() ? "\"" : ", \"") + Word + "\"";
    Problems.push_back("One folder only, but " +
                       std::to_string(Plain.size() + (HasFolder ? 1 : 0)) + " are given: " + Given);
  } else if (Plain.size() == 1 && Plain[0].empty()) {
    Problems.push_back("An empty word (\"\") is no folder");
  } else if (Plain.size() == 1) {
    FolderGiven = Plain[0];
    HasFolder = true;
  }

  if (!Problems.empty()) throw TUsageError(std::move(Problems));

  Config.Folder = platform::CurrentDirectory();
  if (HasFolder) {
    Config.Folder = platform::MakeAbsolutePath(FolderGiven);
    if (Config.Folder != "." && !platform::DirectoryExists(Config.Folder))
      throw platform::TError("Folder does not exist: " + Config.Folder);
  }
  // A folder that exists but cannot be listed would sync as empty and look
  // fine; say so instead.
  if (Config.Folder != "." && !platform::DirectoryListable(Config.Folder))
    throw platform::TError("Folder cannot be read: " + Config.Folder);

  Config.Group = LoadGroupKey(KeyFile);
}

}  // namespace pondix
