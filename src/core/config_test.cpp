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
  struct TCase {
    const char* What;
    std::vector<std::string> Words;
    std::string Name;
    uint16_t UdpPort, TcpPort;
    bool Sound, Clipboard;
  };
  const TCase Cases[] = {
      {"name and flags",
       {"--name", "hall-pc2", "--sound", "--clipboard"},
       "hall-pc2",
       7731,
       7732,
       true,
       true},
      {"single dash and equals",
       {"-name=desk_1", "-udp-port=7800"},
       "desk_1",
       7800,
       7732,
       false,
       false},
      {"many dashes", {"---TCP-PORT", "7900"}, "HALL-PC", 7731, 7900, false, false},
      {"option names ignore case", {"--Sound", "--NAME=box"}, "box", 7731, 7732, true, false},
      {"first occurrence wins", {"--name=one", "--name=two"}, "one", 7731, 7732, false, false},
      {"hex ports", {"--tcp-port=$1F40", "--udp-port=0x1f41"}, "HALL-PC", 8001, 8000, false, false},
      {"x prefix", {"--tcp-port=x10"}, "HALL-PC", 7731, 16, false, false},
      {"highest port", {"--udp-port", "65535"}, "HALL-PC", 65535, 7732, false, false},
      {"blanks and sign", {"--tcp-port=  +8080"}, "HALL-PC", 7731, 8080, false, false},
      {"flag before another switch", {"--sound", "--name", "x"}, "x", 7731, 7732, true, false},
      {"bare prefixes ignored", {"-", "--=x"}, "HALL-PC", 7731, 7732, false, false},
  };
  for (const TCase& Case : Cases) {
    TPondixConfig Config = Load(Case.Words);
    EXPECT_EQ(Config.Name, Case.Name) << Case.What;
    EXPECT_EQ(Config.UdpPort, Case.UdpPort) << Case.What;
    EXPECT_EQ(Config.TcpPort, Case.TcpPort) << Case.What;
    EXPECT_EQ(Config.Sound, Case.Sound) << Case.What;
    EXPECT_EQ(Config.ShareClipboard, Case.Clipboard) << Case.What;
  }
}

// Bad use of the command line stops the load with every problem named, as
// typed; nothing else (the folder, the key file) is looked at first.
TEST_F(LoadConfigTest, UsageErrorTable) {
  struct TCase {
    const char* What;
    std::vector<std::string> Words;
    std::vector<std::string> Problems;
  };
  const TCase Cases[] = {
      {"unknown long option", {"--colour"}, {"Unknown option --colour"}},
      {"unknown short option as typed", {"-x"}, {"Unknown option -x"}},
      {"unknown options with values",
       {"--bogus=1", "-q", "v"},
       {"Unknown option --bogus", "Unknown option -q"}},
      {"dashes as typed", {"---bogus"}, {"Unknown option ---bogus"}},
      {"port out of range",
       {"--tcp-port", "70000"},
       {"--tcp-port \"70000\" is not a port from 1 to 65535"}},
      {"ports below 1",
       {"--udp-port=-1", "--tcp-port", "0"},
       {"--udp-port \"-1\" is not a port from 1 to 65535",
        "--tcp-port \"0\" is not a port from 1 to 65535"}},
      {"negative number as the next word",
       {"--udp-port", "-2"},
       {"--udp-port \"-2\" is not a port from 1 to 65535"}},
      {"port that is no number",
       {"--tcp-port", "abc", "--udp-port=12a"},
       {"--udp-port \"12a\" is not a port from 1 to 65535",
        "--tcp-port \"abc\" is not a port from 1 to 65535"}},
      {"port beyond 32 bits",
       {"--tcp-port=4294967296"},
       {"--tcp-port \"4294967296\" is not a port from 1 to 65535"}},
      {"empty port", {"--tcp-port="}, {"--tcp-port has an empty value"}},
      {"empty folder", {"--folder="}, {"--folder has an empty value"}},
      {"empty folder as the next word", {"--folder", ""}, {"--folder has an empty value"}},
      {"empty name", {"-name="}, {"-name has an empty value"}},
      {"empty peer among good ones", {"--peer", "a", "--peer="}, {"--peer has an empty value"}},
      {"empty plain argument", {""}, {"An empty word (\"\") is no folder"}},
      {"flag with a value", {"--clipboard=1"}, {"--clipboard takes no value (\"1\" given)"}},
      {"value option as a flag", {"--name"}, {"--name needs a value"}},
      {"value option before a switch", {"--name", "--sound"}, {"--name needs a value"}},
      {"value option before the end of options", {"--name", "--", "x"}, {"--name needs a value"}},
      {"invalid name",
       {"--name", "a.b"},
       {"--name \"a.b\" is not a name of letters, digits, - and _"}},
      {"bad peer",
       {"--peer", "host:0"},
       {"--peer \"host:0\" is not HOST or HOST:PORT (port 1 to 65535)"}},
      {"deletions both ways",
       {"--confirm-deletions", "--fetch-back"},
       {"--confirm-deletions and --fetch-back exclude each other"}},
      {"two plain folders", {"one", "two"}, {"One folder only, but 2 are given: \"one\", \"two\""}},
      {"option and plain folder",
       {"--folder", "one", "two"},
       {"One folder only, but 2 are given: \"one\" (--folder), \"two\""}},
      {"plain folder after a flag and another",
       {"--sound", "one", "--clipboard", "two"},
       {"One folder only, but 2 are given: \"one\", \"two\""}},
      {"problems before the folder is looked at",
       {"--bogus", "--folder", "missing"},
       {"Unknown option --bogus"}},
  };
  for (const TCase& Case : Cases) {
    try {
      Load(Case.Words);
      ADD_FAILURE() << Case.What << ": loaded";
    } catch (const TUsageError& Error) {
      EXPECT_EQ(Error.Problems(), Case.Problems) << Case.What;
    }
  }
}

// A plain argument is the folder; "--" ends the options, so that a folder
// may start with a dash.
TEST_F(LoadConfigTest, PlainFolder) {
  Temp.MakeDir("data");
  Temp.MakeDir("-dash");
  struct TCase {
    const char* What;
    std::vector<std::string> Words;
    std::string Folder;
    bool Sound;
  };
  const TCase Cases[] = {
      {"plain folder", {"data"}, Temp / "data", false},
      {"after a flag", {"--sound", "data"}, Temp / "data", true},
      {"before a flag", {"data", "--sound"}, Temp / "data", true},
      {"after the end of options", {"--sound", "--", "-dash"}, Temp / "-dash", true},
      {"absolute", {"--", Temp / "data"}, Temp / "data", false},
      {"only the end of options", {"--"}, platform::CurrentDirectory(), false},
  };
  for (const TCase& Case : Cases) {
    TPondixConfig Config = Load(Case.Words);
    EXPECT_EQ(Config.Folder, Case.Folder) << Case.What;
    EXPECT_EQ(Config.Sound, Case.Sound) << Case.What;
  }
  EXPECT_THROW(Load({"-dash"}), TUsageError) << "a dash starts an option without --";
  try {
    Load({"missing"});
    ADD_FAILURE() << "no error for a missing plain folder";
  } catch (const platform::TError& Error) {
    EXPECT_EQ(std::string(Error.what()), "Folder does not exist: " + (Temp / "missing"));
  }
}

TEST_F(LoadConfigTest, StaticPeers) {
  // Host, port, or empty host for a value that is a usage error.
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
      {"a b", "", 0},
  };
  for (const auto& Case : Cases) {
    const std::vector<std::string> Words = {"--udp-port", "7800",
                                            std::string("--peer=") + Case.Given};
    if (*Case.Host) {
      TPondixConfig Config = Load(Words);
      ASSERT_EQ(Config.StaticPeers.size(), 1u) << Case.Given;
      EXPECT_EQ(Config.StaticPeers[0].Host, Case.Host);
      EXPECT_EQ(Config.StaticPeers[0].UdpPort, Case.Port) << Case.Given;
    } else {
      try {
        Load(Words);
        ADD_FAILURE() << Case.Given << ": loaded";
      } catch (const TUsageError& Error) {
        ASSERT_EQ(Error.Problems().size(), 1u) << Case.Given;
        EXPECT_EQ(Error.Problems()[0].rfind("--peer \"" + std::string(Case.Given) + "\"", 0), 0u);
      }
    }
  }
  // Repeatable, in the order given.
  TPondixConfig Config = Load({"--peer", "a", "--peer", "b:1", "--peer", "d"});
  ASSERT_EQ(Config.StaticPeers.size(), 3u);
  EXPECT_EQ(Config.StaticPeers[0].Host, "a");
  EXPECT_EQ(Config.StaticPeers[1].UdpPort, 1);
  EXPECT_EQ(Config.StaticPeers[2].Host, "d");
}

// A bad name given is bad use; a bad name from the system gives way to one
// that is good.
TEST_F(LoadConfigTest, InvalidNames) {
  for (const char* Bad : {"bad name", "dot.name", "\xC3\xA9t\xC3\xA9", "\xFF\xFE"})
    EXPECT_THROW(Load({std::string("--name=") + Bad}), TUsageError) << Bad;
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
  EXPECT_EQ(Posix.PlainArguments(), std::vector<std::string>{"/sound"});
}

// Which words are plain arguments, once every flag has been asked about.
TEST(CommandLine, PlainArguments) {
  struct TCase {
    const char* What;
    std::vector<std::string> Words;
    std::vector<std::string> Plain;
  };
  const TCase Cases[] = {
      {"none", {"--sound"}, {}},
      {"alone", {"dir"}, {"dir"}},
      {"after a flag", {"--sound", "dir"}, {"dir"}},
      {"not after a value option", {"--name", "box", "dir"}, {"dir"}},
      {"after every occurrence of a flag", {"--sound", "a", "--SOUND", "b"}, {"a", "b"}},
      {"after an unknown switch it is its value", {"--bogus", "a"}, {}},
      {"end of options", {"--", "-x", "--sound", "--"}, {"-x", "--sound", "--"}},
      {"negative number", {"-5"}, {"-5"}},
  };
  for (const TCase& Case : Cases) {
    TCommandLine Line(Case.Words, "-");
    std::string Value;
    Line.Flag("sound", "");
    Line.Value("name", "", Value);
    EXPECT_EQ(Line.PlainArguments(), Case.Plain) << Case.What;
  }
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
    size_t Problems;  // usage errors: one for a bad value, never more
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
    size_t Problems = 0;
    try {
      LoadConfig(Config, CommandLine);
      EXPECT_EQ(Config.TrashDays, Case.Days) << ::testing::PrintToString(Case.Words);
    } catch (const TUsageError& Error) {
      Problems = Error.Problems().size();
    }
    EXPECT_EQ(Problems, Case.Problems) << ::testing::PrintToString(Case.Words);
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
