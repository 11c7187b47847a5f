#include "core/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/system.h"
#include "temp_folder.h"

namespace pondix {
namespace {

using platform::TCommandLine;

bool IsRandomName(const std::string& Name) {
  return std::regex_match(Name, std::regex("[a-z]{4}-[a-z]{3,4}"));
}

// Runs LoadConfig with the working directory in a temporary folder and
// COMPUTERNAME set to a known value.
class LoadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Saved = std::filesystem::current_path();
    std::filesystem::current_path(std::filesystem::u8path(Temp.Path()));
    SetComputerName("HALL-PC");
  }
  void TearDown() override {
    std::filesystem::current_path(Saved);
    SetComputerName("");
  }
  static void SetComputerName(const std::string& Value) {
    static std::string Storage;  // putenv keeps the pointer
    Storage = "COMPUTERNAME=" + Value;
    putenv(Storage.data());
  }
  TPondixConfig Load(std::vector<std::string> Words) {
    TCommandLine CommandLine(std::move(Words), TCommandLine::NativeSwitchPrefixes());
    TPondixConfig Config;
    LoadConfig(Config, CommandLine);
    return Config;
  }
  testing::TTempFolder Temp;
  std::filesystem::path Saved;
};

TEST_F(LoadConfigTest, DefaultsWithNoArguments) {
  TPondixConfig Config = Load({});
  EXPECT_EQ(Config.Name, "HALL-PC");
  EXPECT_EQ(Config.Folder, platform::CurrentDirectory());
  EXPECT_EQ(Config.UdpPort, 7731);
  EXPECT_EQ(Config.TcpPort, 7732);
  EXPECT_FALSE(Config.Sound);
  EXPECT_FALSE(Config.ShareClipboard);
}

TEST_F(LoadConfigTest, OptionTable) {
  // Warned: the start of each warning, in order; none for a clean line.
  struct TCase {
    const char* What;
    std::vector<std::string> Words;
    std::string Name;
    uint16_t UdpPort, TcpPort;
    bool Sound, Clipboard;
    std::vector<std::string> Warned;
  };
  const TCase Cases[] = {
      {"name and flags", {"--name", "hall-pc2", "--sound", "--clipboard"}, "hall-pc2", 7731, 7732, true, true, {}},
      {"single dash and equals", {"-name=desk_1", "-udp-port=7800"}, "desk_1", 7800, 7732, false, false, {}},
      {"many dashes", {"---TCP-PORT", "7900"}, "HALL-PC", 7731, 7900, false, false, {}},
      {"option names ignore case", {"--Sound", "--NAME=box"}, "box", 7731, 7732, true, false, {}},
      {"first occurrence wins", {"--name=one", "--name=two"}, "one", 7731, 7732, false, false, {}},
      {"hex ports", {"--tcp-port=$1F40", "--udp-port=0x1f41"}, "HALL-PC", 8001, 8000, false, false, {}},
      {"x prefix", {"--tcp-port=x10"}, "HALL-PC", 7731, 16, false, false, {}},
      {"ports beyond 65535 or below 1 keep the default", {"--tcp-port", "70000", "--udp-port=-1"}, "HALL-PC", 7731, 7732, false, false,
       {"--udp-port \"-1\" is not a port from 1 to 65535: 7731 is used", "--tcp-port \"70000\""}},
      {"port 0", {"--udp-port", "0"}, "HALL-PC", 7731, 7732, false, false, {"--udp-port \"0\""}},
      {"highest port", {"--udp-port", "65535"}, "HALL-PC", 65535, 7732, false, false, {}},
      {"negative number as the next word", {"--udp-port", "-2"}, "HALL-PC", 7731, 7732, false, false, {"--udp-port \"-2\""}},
      {"blanks and sign", {"--tcp-port=  +8080"}, "HALL-PC", 7731, 8080, false, false, {}},
      {"bad port keeps default", {"--tcp-port", "abc", "--udp-port=12a"}, "HALL-PC", 7731, 7732, false, false,
       {"--udp-port \"12a\"", "--tcp-port \"abc\""}},
      {"port beyond 32 bits", {"--tcp-port=4294967296"}, "HALL-PC", 7731, 7732, false, false, {"--tcp-port"}},
      {"empty port", {"--tcp-port="}, "HALL-PC", 7731, 7732, false, false, {"--tcp-port \"\""}},
      {"flag with a value is not given", {"--sound", "yes", "--clipboard=1"}, "HALL-PC", 7731, 7732, false, false,
       {"--sound takes no value (\"yes\" given)", "--clipboard takes no value"}},
      {"flag before another switch", {"--sound", "--name", "x"}, "x", 7731, 7732, true, false, {}},
      {"value option as a flag is absent", {"--name"}, "HALL-PC", 7731, 7732, false, false, {"--name needs a value"}},
      {"value option before a switch is absent", {"--name", "--sound"}, "HALL-PC", 7731, 7732, true, false, {"--name needs a value"}},
      {"empty name falls back", {"--name="}, "HALL-PC", 7731, 7732, false, false, {}},
      {"invalid name is replaced and said", {"--name", "a.b"}, "", 7731, 7732, false, false, {"--name \"a.b\" is not a name"}},
      {"bare prefixes ignored", {"-", "--", "--=x", "plain"}, "HALL-PC", 7731, 7732, false, false, {}},
      {"unknown options named", {"--bogus=1", "-x"}, "HALL-PC", 7731, 7732, false, false,
       {"Unknown option --bogus is ignored", "Unknown option --x is ignored"}},
  };
  for (const TCase& Case : Cases) {
    TPondixConfig Config = Load(Case.Words);
    if (Case.Name.empty()) {
      EXPECT_TRUE(IsRandomName(Config.Name)) << Case.What;
    } else {
      EXPECT_EQ(Config.Name, Case.Name) << Case.What;
    }
    EXPECT_EQ(Config.UdpPort, Case.UdpPort) << Case.What;
    EXPECT_EQ(Config.TcpPort, Case.TcpPort) << Case.What;
    EXPECT_EQ(Config.Sound, Case.Sound) << Case.What;
    EXPECT_EQ(Config.ShareClipboard, Case.Clipboard) << Case.What;
    ASSERT_EQ(Config.OptionWarnings.size(), Case.Warned.size())
        << Case.What << ": " << ::testing::PrintToString(Config.OptionWarnings);
    for (size_t i = 0; i < Case.Warned.size(); ++i) {
      EXPECT_EQ(Config.OptionWarnings[i].rfind(Case.Warned[i], 0), 0u)
          << Case.What << ": " << Config.OptionWarnings[i];
    }
  }
}

TEST_F(LoadConfigTest, StaticPeers) {
  // Host, port, or empty host for a value left out with a warning.
  const struct {
    const char* Given;
    const char* Host;
    uint16_t Port;
  } Cases[] = {
      {"192.168.1.20", "192.168.1.20", 7800},
      {"office-pc:7900", "office-pc", 7900},
      {"10.0.0.1:65535", "10.0.0.1", 65535},
      {"host:0", "", 0},
      {"host:70000", "", 0},
      {"host:x10", "", 0},
      {"host:", "", 0},
      {":7731", "", 0},
      {"", "", 0},
      {"a b", "", 0},
  };
  for (const auto& Case : Cases) {
    TPondixConfig Config = Load({"--udp-port", "7800", std::string("--peer=") + Case.Given});
    if (*Case.Host) {
      ASSERT_EQ(Config.StaticPeers.size(), 1u) << Case.Given;
      EXPECT_EQ(Config.StaticPeers[0].Host, Case.Host);
      EXPECT_EQ(Config.StaticPeers[0].UdpPort, Case.Port) << Case.Given;
      EXPECT_TRUE(Config.OptionWarnings.empty()) << Case.Given;
    } else {
      EXPECT_TRUE(Config.StaticPeers.empty()) << Case.Given;
      ASSERT_EQ(Config.OptionWarnings.size(), 1u) << Case.Given;
      EXPECT_EQ(Config.OptionWarnings[0].rfind("--peer \"" + std::string(Case.Given) + "\"", 0), 0u);
    }
  }
  // Repeatable, in the order given; a bad one costs only itself.
  TPondixConfig Config = Load({"--peer", "a", "--peer", "b:1", "--peer=c:0", "--peer", "d"});
  ASSERT_EQ(Config.StaticPeers.size(), 3u);
  EXPECT_EQ(Config.StaticPeers[0].Host, "a");
  EXPECT_EQ(Config.StaticPeers[1].UdpPort, 1);
  EXPECT_EQ(Config.StaticPeers[2].Host, "d");
  EXPECT_EQ(Config.OptionWarnings.size(), 1u);
}

TEST_F(LoadConfigTest, InvalidNamesBecomeRandom) {
  for (const char* Bad : {"bad name", "dot.name", "\xC3\xA9t\xC3\xA9", "\xFF\xFE"}) {
    std::string Name = Load({std::string("--name=") + Bad}).Name;
    EXPECT_TRUE(IsRandomName(Name)) << Bad << " gave " << Name;
  }
  SetComputerName("HALL.PC");
  std::string FromSystem = platform::FallbackComputerName();
  std::string Name = Load({}).Name;
  if (!FromSystem.empty() && IsValidName(FromSystem))
    EXPECT_EQ(Name, FromSystem.substr(0, MaxTerminalNameBytes));
  else
    EXPECT_TRUE(IsRandomName(Name)) << Name;
}

TEST_F(LoadConfigTest, LongNamesAreCutToWhatADatagramCarries) {
  std::string Long(300, 'a');
  EXPECT_EQ(Load({"--name", Long}).Name, std::string(255, 'a'));
}

TEST_F(LoadConfigTest, FolderOption) {
  Temp.MakeDir("data");
  Temp.MakeDir("with space");
  EXPECT_EQ(Load({"--folder", "data"}).Folder, Temp / "data");
  EXPECT_EQ(Load({"--folder", Temp / "data"}).Folder, Temp / "data");
  EXPECT_EQ(Load({"--folder=" + (Temp / "with space")}).Folder, Temp / "with space");
  EXPECT_EQ(Load({"--folder", "data", "--folder", "other"}).Folder, Temp / "data");
  std::string Trailing = (Temp / "data") + platform::PathSeparator;
  EXPECT_EQ(Load({"--folder", Trailing}).Folder, Trailing);
  // A relative path with ".." is resolved against the working directory.
  EXPECT_EQ(Load({"--folder", std::string("data") + platform::PathSeparator + ".." +
                                  platform::PathSeparator + "with space"})
                .Folder,
            Temp / "with space");
}

TEST_F(LoadConfigTest, FolderErrors) {
  Temp.Write("file.txt", "x");
  for (std::string Bad : {Temp / "missing", Temp / "file.txt"}) {
    try {
      Load({"--folder", Bad});
      ADD_FAILURE() << "no error for " << Bad;
    } catch (const platform::TError& Error) {
      EXPECT_EQ(std::string(Error.what()), "Folder does not exist: " + Bad);
    }
  }
  // An empty value names no directory either.
  EXPECT_THROW(Load({"--folder="}), platform::TError);
}

TEST(CommandLine, SwitchPrefixes) {
  // With "/" a switch prefix, "/name x" is an option; without, it is a plain word.
  TCommandLine Windows({"/name", "x", "/sound", "-folder=C:\\a"}, "-/");
  std::string Value;
  EXPECT_TRUE(Windows.Value("name", "", Value));
  EXPECT_EQ(Value, "x");
  EXPECT_TRUE(Windows.Flag("sound", ""));
  EXPECT_TRUE(Windows.Value("folder", "", Value));
  EXPECT_EQ(Value, "C:\\a");
  // A "/" takes off one character only: "//x" is a switch named "/x".
  TCommandLine Double({"//x"}, "-/");
  EXPECT_TRUE(Double.Flag("/x", ""));

  TCommandLine Posix({"--folder", "/srv/share", "/sound"}, "-");
  EXPECT_TRUE(Posix.Value("folder", "", Value));
  EXPECT_EQ(Value, "/srv/share");
  EXPECT_FALSE(Posix.Flag("sound", ""));
  EXPECT_EQ(Posix.Descriptions().size(), 2u);
}

TEST(ConfigNames, ValidityAndRandomNames) {
  EXPECT_TRUE(IsValidName(""));
  EXPECT_TRUE(IsValidName("Hall_PC-2"));
  for (const char* Bad : {"a b", "a.b", "a/b", "\xC3\xA9", "a\tb"}) EXPECT_FALSE(IsValidName(Bad)) << Bad;
  for (int i = 0; i < 50; ++i) {
    std::string Name = RandomName();
    EXPECT_TRUE(IsRandomName(Name)) << Name;
    EXPECT_TRUE(IsValidName(Name));
  }
}

}  // namespace
}  // namespace pondix

namespace pondix {
namespace {

TEST(TrashOptions, DaysAndRestore) {
  const struct {
    std::vector<std::string> Words;
    int Days;
    bool Restore;
    std::string Since;
    size_t Warnings;  // lines about a bad value: one, never more
  } Cases[] = {
      {{}, DefaultTrashDays, false, "", 0},
      {{"--trash-days", "7"}, 7, false, "", 0},
      {{"--trash-days=0"}, 0, false, "", 0},
      {{"--trash-days", "-1"}, DefaultTrashDays, false, "", 1},
      {{"--trash-days=-1"}, DefaultTrashDays, false, "", 1},
      {{"--trash-days", "lots"}, DefaultTrashDays, false, "", 1},
      {{"--trash-days", "100000"}, DefaultTrashDays, false, "", 1},
      {{"--restore"}, DefaultTrashDays, true, "", 0},
      {{"--restore", "--trash-days", "3"}, 3, true, "", 0},
      {{"--restore", "2026-12-16 10:15"}, DefaultTrashDays, true, "2026-12-16 10:15", 0},
      {{"--restore=2026-12-16"}, DefaultTrashDays, true, "2026-12-16", 0},
  };
  for (const auto& Case : Cases) {
    platform::TCommandLine CommandLine(Case.Words, platform::TCommandLine::NativeSwitchPrefixes());
    std::string Since = "stale";
    EXPECT_EQ(WantsRestore(CommandLine, Since), Case.Restore)
        << ::testing::PrintToString(Case.Words);
    EXPECT_EQ(Since, Case.Since) << ::testing::PrintToString(Case.Words);
    TPondixConfig Config;
    LoadConfig(Config, CommandLine);
    EXPECT_EQ(Config.TrashDays, Case.Days) << ::testing::PrintToString(Case.Words);
    EXPECT_EQ(Config.OptionWarnings.size(), Case.Warnings) << ::testing::PrintToString(Case.Words);
  }
}

}  // namespace
}  // namespace pondix

namespace pondix {
namespace {

class KeyConfigTest : public LoadConfigTest {
 protected:
  void TearDown() override {
    SetKey("");
    LoadConfigTest::TearDown();
  }
  static void SetKey(const std::string& Value) {
    static std::string Storage;  // putenv keeps the pointer
    Storage = "PONDIX_KEY=" + Value;
    putenv(Storage.data());
  }
};

// The key file's first line, without its line end, is the passphrase; the
// environment gives it when no file is named. The file wins over both.
TEST_F(KeyConfigTest, KeyFileAndEnvironment) {
  EXPECT_EQ(Load({}).Group, nullptr) << "no key: the open mode";
  const std::string Fingerprint = DeriveGroupKey("two words")->Fingerprint;
  struct TCase {
    const char* What;
    std::string FileText;
  };
  const TCase Cases[] = {
      {"one line", "two words"},
      {"line end", "two words\n"},
      {"Windows line end and more lines", "two words\r\nnot this"},
  };
  for (const TCase& Case : Cases) {
    Temp.Write("group.key", Case.FileText);
    auto Group = Load({"--key-file", "group.key"}).Group;
    ASSERT_NE(Group, nullptr) << Case.What;
    EXPECT_EQ(Group->Fingerprint, Fingerprint) << Case.What;
  }
  SetKey("two words");
  EXPECT_EQ(Load({}).Group->Fingerprint, Fingerprint);
  Temp.Write("other.key", "other words\n");
  EXPECT_NE(Load({"--key-file=other.key"}).Group->Fingerprint, Fingerprint);
}

// A key file that gives no key stops the start: running in the open mode
// instead would show the folder to the whole network.
TEST_F(KeyConfigTest, UnusableKeyFilesAreErrors) {
  Temp.Write("empty.key", "");
  Temp.Write("blank-first-line.key", "\nsecret on line two");
  for (std::string Name : {"missing.key", "empty.key", "blank-first-line.key"}) {
    try {
      Load({"--key-file", Name});
      ADD_FAILURE() << "no error for " << Name;
    } catch (const platform::TError& Error) {
      const std::string Message = Error.what();
      EXPECT_NE(Message.find(Name), std::string::npos) << Message;
      EXPECT_EQ(Message.find("secret"), std::string::npos) << Message;
    }
  }
  Temp.MakeDir("folder.key");
  EXPECT_THROW(Load({"--key-file", "folder.key"}), platform::TError);
}

}  // namespace
}  // namespace pondix
