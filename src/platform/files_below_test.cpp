// Writes beneath the synced folder: whatever the folder holds (links to
// elsewhere, a directory or a file in the way), nothing is written outside
// it and no link is followed; downloads install their files through them.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "changes_seen.h"
#include "links.h"
#include "net/transfer_client.h"
#include "net/transfer_server.h"
#include "platform/directory.h"
#include "platform/error.h"
#include "platform/files.h"
#include "temp_folder.h"

namespace pondix {
namespace {

namespace fs = std::filesystem;
using platform::TItemInfo;
using testing::MakeLink;
using testing::TTempFolder;

fs::path PathOf(const std::string& Utf8) {
  return fs::path(std::u8string(Utf8.begin(), Utf8.end()));
}

// Every item below Root with its content ("<dir>" for a directory, "->" and
// the target for a link), links not followed: a picture to compare.
std::map<std::string, std::string> Picture(const std::string& Root) {
  std::map<std::string, std::string> Items;
  for (const auto& Item : fs::recursive_directory_iterator(PathOf(Root))) {
    const std::u8string Rel = fs::relative(Item.path(), PathOf(Root)).generic_u8string();
    std::string& Entry = Items[std::string(Rel.begin(), Rel.end())];
    if (Item.is_symlink()) {
      Entry = "->" + fs::read_symlink(Item.path()).string();
    } else if (Item.is_directory()) {
      Entry = "<dir>";
    } else {
      std::ifstream In(Item.path(), std::ios::binary);
      Entry.assign(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
    }
  }
  return Items;
}

bool HasTempFile(const std::string& Root) {
  for (const auto& [Name, Content] : Picture(Root)) {
    if (Name.ends_with(".pondixtmp")) return true;
  }
  return false;
}

class FilesBelowTest : public ::testing::Test {
 protected:
  TTempFolder Folder, Outside;
};

// Whether the file system of Folder keeps a part of a second in file times:
// a file just written has one. Looked at past the code under test.
bool KeepsSubSecondTimes(const TTempFolder& Folder) {
  // A few files: one may be written on a whole second by chance.
  for (int i = 0; i < 3; ++i) {
    const std::string Name = "fresh" + std::to_string(i) + ".txt";
    Folder.Write(Name, "fresh");
#ifdef _WIN32
    // The C++ library of MinGW gives whole seconds only.
    WIN32_FILE_ATTRIBUTE_DATA Info;
    if (!GetFileAttributesExW(PathOf(Folder / Name).c_str(), GetFileExInfoStandard, &Info)) {
      continue;
    }
    const FILETIME& Written = Info.ftLastWriteTime;
    const uint64_t Units = (uint64_t(Written.dwHighDateTime) << 32) | Written.dwLowDateTime;
    if (Units % 10000000 != 0) return true;  // 100 ns units
#else
    const auto Since = fs::last_write_time(PathOf(Folder / Name)).time_since_epoch();
    if (Since % std::chrono::seconds(1) != Since.zero()) return true;
#endif
  }
  return false;
}

// Every way of setting a file's time keeps the part of a second, and every
// listing gives it back; a time without one clears what the file had.
TEST_F(FilesBelowTest, TimesKeepTheirPartOfASecond) {
  using TSetter = std::function<bool(const std::string& Name, int64_t Seconds, int32_t Ns)>;
  const std::vector<std::pair<const char*, TSetter>> Setters = {
      {"SetFileModifiedUnix",
       [&](const std::string& Name, int64_t Seconds, int32_t Ns) {
         return platform::SetFileModifiedUnix(Folder / Name, Seconds, Ns);
       }},
      {"SetModifiedBelow",
       [&](const std::string& Name, int64_t Seconds, int32_t Ns) {
         return platform::SetModifiedBelow(Folder.Path(), Name, Seconds, Ns);
       }},
      {"TFileWriter::SetModified",
       [&](const std::string& Name, int64_t Seconds, int32_t Ns) {
         int64_t Length = 0;
         auto Writer = platform::TFileWriter::OpenEndBelow(Folder.Path(), Name, Length);
         Writer->Write("+", 1);
         Writer->SetModified(Seconds, Ns);
         Writer->Close();
         return true;
       }},
  };
  struct TTime {
    const char* What;
    int64_t Seconds;
    int32_t Ns;  // multiples of 100 ns: what Windows keeps
  };
  const TTime Times[] = {
      {"a quarter past", 1700000000, 250000000},
      {"just past the second", 1700000001, 100},
      {"just before the next", 1700000002, 999999900},
      {"whole second", 1700000003, 0},
      {"before 1970", -100, 750000000},
  };
  std::string Failed;
  for (const auto& [SetterName, Set] : Setters) {
    for (const TTime& Time : Times) {
      const std::string Where = std::string(SetterName) + ", " + Time.What;
      Folder.Write("sub/t.txt", "t");
      ASSERT_TRUE(Set("sub/t.txt", Time.Seconds, Time.Ns)) << Where;
      const TItemInfo Stat = platform::StatBelow(Folder.Path(), "sub/t.txt");
      std::vector<platform::TTreeItem> Tree;
      ASSERT_TRUE(platform::ListTreeBelow(Folder.Path(), "sub", Tree)) << Where;
      ASSERT_EQ(Tree.size(), 1u) << Where;
      std::vector<platform::TDirItem> Listed;
      ASSERT_TRUE(platform::ReadDirectory(Folder / "sub", Listed)) << Where;
      ASSERT_EQ(Listed.size(), 1u) << Where;
      // Whole seconds are kept everywhere.
      EXPECT_EQ(Stat.ModifiedUnix, Time.Seconds) << Where;
      EXPECT_EQ(Tree[0].Info.ModifiedUnix, Time.Seconds) << Where;
      EXPECT_EQ(Listed[0].ModifiedUnix, Time.Seconds) << Where;
      EXPECT_EQ(platform::FileModifiedUnix(Folder / "sub/t.txt"), Time.Seconds) << Where;
      for (const int32_t Ns : {Stat.ModifiedNs, Tree[0].Info.ModifiedNs, Listed[0].ModifiedNs}) {
        if (Ns != Time.Ns) Failed += Where + ": " + std::to_string(Ns) + " ns\n";
      }
    }
  }
  if (!Failed.empty() && !KeepsSubSecondTimes(Outside)) {
    GTEST_SKIP() << "this file system keeps whole seconds only";
  }
  EXPECT_EQ(Failed, "");
}

// The execute bit: each way of setting it gives it to each class that may
// read the file (what the umask left of a new file's bits) or takes it from
// all, and every listing tells the owner's bit. A system without the bit
// (Windows) takes every call and lists none.
TEST_F(FilesBelowTest, TheExecuteBitIsSetWhereTheFileMayBeRead) {
  using TSetter = std::function<void(const std::string& Name, bool Executable)>;
  const std::vector<std::pair<const char*, TSetter>> Setters = {
      {"SetExecutableBelow",
       [&](const std::string& Name, bool Executable) {
         EXPECT_TRUE(platform::SetExecutableBelow(Folder.Path(), Name, Executable));
       }},
      {"TFileWriter::SetExecutable",
       [&](const std::string& Name, bool Executable) {
         std::string TempRel;
         auto Writer = platform::TFileWriter::CreateTempBelow(Folder.Path(), "sub", TempRel);
         Writer->Write("new", 3);
         Writer->SetExecutable(Executable);
         Writer->Close();
         platform::ReplaceBelow(Folder.Path(), TempRel, Name);
       }},
  };
  Folder.Write("sub/new.txt", "as made");
  const fs::perms Made = fs::status(PathOf(Folder / "sub/new.txt")).permissions();
  const fs::perms AllExecute =
      fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  EXPECT_EQ(Made & AllExecute, fs::perms::none);
  fs::perms WithExecute = Made;
  if ((Made & fs::perms::owner_read) != fs::perms::none) WithExecute |= fs::perms::owner_exec;
  if ((Made & fs::perms::group_read) != fs::perms::none) WithExecute |= fs::perms::group_exec;
  if ((Made & fs::perms::others_read) != fs::perms::none) WithExecute |= fs::perms::others_exec;
  for (const auto& [How, Set] : Setters) {
    for (const bool Executable : {true, false, true}) {
      const std::string Where = std::string(How) + (Executable ? " +x" : " -x");
      Set("sub/new.txt", Executable);
      const bool Expected = Executable && platform::FilesHaveExecuteBit;
      EXPECT_EQ(platform::StatBelow(Folder.Path(), "sub/new.txt").Executable, Expected) << Where;
      std::vector<platform::TDirItem> Listed;
      ASSERT_TRUE(platform::ReadDirectory(Folder / "sub", Listed));
      ASSERT_EQ(Listed.size(), 1u);
      EXPECT_EQ(Listed[0].Executable, Expected) << Where;
      std::vector<platform::TTreeItem> Tree;
      ASSERT_TRUE(platform::ListTreeBelow(Folder.Path(), "sub", Tree));
      ASSERT_EQ(Tree.size(), 1u);
      EXPECT_EQ(Tree[0].Info.Executable, Expected) << Where;
      if (platform::FilesHaveExecuteBit) {
        EXPECT_EQ(fs::status(PathOf(Folder / "sub/new.txt")).permissions(),
                  Expected ? WithExecute : Made)
            << Where;
      }
    }
  }
  EXPECT_FALSE(platform::SetExecutableBelow(Folder.Path(), "sub/none.txt", true));
}

// Downloads through the writes below, against a real server.
class DownloadBelowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Remote.Write("payload", "new content");
    Server = std::make_unique<TTcpServerThread>(0, Remote.Path(), RemoteFiles, RemoteLock,
                                                TTcpServerThread::TCallbacks{});
    ASSERT_NE(Server->ListeningPort(), 0);
  }

  TTempFolder Remote;
  TFileEntries RemoteFiles;
  platform::TSpinLock RemoteLock;
  std::unique_ptr<TTcpServerThread> Server;
};

// A download gives the file the execute bit the peer told, in the one step
// that puts it in place; untold, the file gets what a new file gets here,
// whatever the old one had.
TEST_F(DownloadBelowTest, TheExecuteBitComesWithTheFileWhereTold) {
  struct TCase {
    const char* What;
    std::optional<bool> Told;
    bool Expected;
  };
  const TCase Cases[] = {
      {"told executable", true, true},
      {"untold over an executable file", std::nullopt, false},
      {"told executable again", true, true},
      {"told not executable", false, false},
  };
  TTempFolder Local;
  for (const TCase& Case : Cases) {
    TDownloadOptions Options;
    Options.Executable = Case.Told;
    ASSERT_TRUE(DownloadFile("127.0.0.1", Server->ListeningPort(), "payload", Local.Path(),
                             "bin/run", Options))
        << Case.What;
    EXPECT_EQ(Local.Read("bin/run"), "new content") << Case.What;
    EXPECT_EQ(platform::StatBelow(Local.Path(), "bin/run").Executable,
              Case.Expected && platform::FilesHaveExecuteBit)
        << Case.What;
  }
  EXPECT_FALSE(HasTempFile(Local.Path()));
}

enum TOutcome {
  oInstalled,  // the file is in place
  oRefused,    // TError for this name; nothing installed
  oEither,     // a link at the target may be replaced itself or refused
};

struct TDownloadCase {
  const char* What;
  bool NeedsLinks;
  // Prepares the folder; false when a link cannot be made here.
  std::function<bool(const TTempFolder& Folder, const TTempFolder& Outside)> Prepare;
  std::string LocalName;
  TOutcome Outcome;
};

TEST_F(DownloadBelowTest, HostileFoldersAndLongNames) {
  const std::string Name250(250, 'a'), Name255(255, 'b');
  const TDownloadCase Cases[] = {
      {"a link on the way to a directory outside", true,
       [](const TTempFolder& F, const TTempFolder& O) {
         return MakeLink(O.Path(), F / "docs", true);
       },
       "docs/x", oRefused},
      {"a link deeper on the way, with folders still to make past it", true,
       [](const TTempFolder& F, const TTempFolder& O) {
         F.MakeDir("a");
         return MakeLink(O.Path(), F / "a/b", true);
       },
       "a/b/c/x", oRefused},
      {"a dangling link on the way", true,
       [](const TTempFolder& F, const TTempFolder& O) {
         return MakeLink(O / "not-yet", F / "docs", true);
       },
       "docs/x", oRefused},
      {"a link as the final component, to a file outside", true,
       [](const TTempFolder& F, const TTempFolder& O) {
         return MakeLink(O / "victim.txt", F / "x", false);
       },
       "x", oEither},
      {"a directory where the file should go", false,
       [](const TTempFolder& F, const TTempFolder&) {
         F.Write("x/keep", "kept");
         return true;
       },
       "x", oRefused},
      {"a file where a directory should go", false,
       [](const TTempFolder& F, const TTempFolder&) {
         F.Write("docs", "a file");
         return true;
       },
       "docs/x", oRefused},
      {"a name of 250 bytes", false, [](const TTempFolder&, const TTempFolder&) { return true; },
       Name250, oInstalled},
      {"a name of 255 bytes in a new folder", false,
       [](const TTempFolder&, const TTempFolder&) { return true; }, "new/" + Name255, oInstalled},
      {"a name of 255 bytes replacing a file", false,
       [&](const TTempFolder& F, const TTempFolder&) {
         F.Write(Name255, "old");
         return true;
       },
       Name255, oInstalled},
  };
  for (const TDownloadCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    TTempFolder Local, Elsewhere;
    Elsewhere.Write("victim.txt", "untouched");
    Elsewhere.Write("sub/inner.txt", "untouched too");
    if (!Case.Prepare(Local, Elsewhere)) {
      ASSERT_TRUE(Case.NeedsLinks);
      std::cout << "[  SKIPPED ] " << Case.What << ": cannot make links here\n";
      continue;
    }
    const auto OutsideBefore = Picture(Elsewhere.Path());
    const auto LocalBefore = Picture(Local.Path());
    bool Installed = false, Refused = false;
    try {
      Installed = DownloadFile("127.0.0.1", Server->ListeningPort(), "payload", Local.Path(),
                               Case.LocalName);
      EXPECT_TRUE(Installed);
    } catch (const platform::TVolumeError& Error) {
      ADD_FAILURE() << "a volume error for one name: " << Error.what();
    } catch (const platform::TError& Error) {
      Refused = true;
      EXPECT_NE(std::string(Error.what()).find(Local.Path()), std::string::npos) << Error.what();
    }
    EXPECT_EQ(Picture(Elsewhere.Path()), OutsideBefore);
    EXPECT_FALSE(HasTempFile(Local.Path()));
    if (Installed) {
      EXPECT_NE(Case.Outcome, oRefused);
      EXPECT_EQ(platform::StatBelow(Local.Path(), Case.LocalName).Kind, TItemInfo::ikFile);
      EXPECT_EQ(Local.Read(Case.LocalName), "new content");
    }
    if (Refused) {
      EXPECT_NE(Case.Outcome, oInstalled);
      EXPECT_EQ(Picture(Local.Path()), LocalBefore);
    }
  }
}

// A copy between two open files goes on from where each stands, and says
// when the source ends first; what it wrote stays.
TEST_F(FilesBelowTest, CopyBytesGoesOnFromBothPositions) {
  std::string Source(3 * 1024 * 1024 + 5, '\0');
  for (size_t i = 0; i < Source.size(); ++i) Source[i] = char(i * 7 + i / 4096);
  Folder.Write("source.bin", Source);
  auto From = platform::TFileReader::OpenBelow(Folder.Path(), "source.bin");
  ASSERT_TRUE(From);
  ASSERT_TRUE(From->Seek(100));
  auto To = platform::TFileWriter::CreateNew(Folder / "copy.bin");
  To->Write("head", 4);
  const int64_t Length = 2 * 1024 * 1024 + 3;
  ASSERT_TRUE(platform::CopyBytes(*From, *To, Length));
  To->Write("tail", 4);
  EXPECT_FALSE(platform::CopyBytes(*From, *To, int64_t(Source.size())));  // not that much left
  To->Close();
  const std::string Copy = Folder.Read("copy.bin");
  ASSERT_GE(Copy.size(), size_t(4 + Length + 4));
  EXPECT_TRUE(Copy.substr(0, 4) == "head");
  EXPECT_TRUE(Copy.substr(4, size_t(Length)) == Source.substr(100, size_t(Length)));
  EXPECT_TRUE(Copy.substr(4 + size_t(Length), 4) == "tail");
}

TEST_F(FilesBelowTest, StatSeesItemsAndNotThroughLinks) {
  Folder.Write("f.txt", "12345");
  Folder.MakeDir("d");
  ASSERT_TRUE(platform::SetModifiedBelow(Folder.Path(), "f.txt", 1500000000));
  TItemInfo File = platform::StatBelow(Folder.Path(), "f.txt");
  EXPECT_EQ(File.Kind, TItemInfo::ikFile);
  EXPECT_EQ(File.Size, 5);
  EXPECT_EQ(File.ModifiedUnix, 1500000000);
  EXPECT_EQ(platform::StatBelow(Folder.Path(), "d").Kind, TItemInfo::ikDirectory);
  EXPECT_EQ(platform::StatBelow(Folder.Path(), "missing").Kind, TItemInfo::ikNone);
  EXPECT_EQ(platform::StatBelow(Folder.Path(), "f.txt/x").Kind, TItemInfo::ikNone);
  Outside.Write("x.txt", "outside");
  if (!MakeLink(Outside.Path(), Folder / "out", true) ||
      !MakeLink(Outside / "x.txt", Folder / "l.txt", false)) {
    GTEST_SKIP() << "cannot make links here";
  }
  EXPECT_EQ(platform::StatBelow(Folder.Path(), "out").Kind, TItemInfo::ikOther);
  EXPECT_EQ(platform::StatBelow(Folder.Path(), "l.txt").Kind, TItemInfo::ikOther);
  EXPECT_EQ(platform::StatBelow(Folder.Path(), "out/x.txt").Kind, TItemInfo::ikNone);
}

TEST_F(FilesBelowTest, CreateDirectoriesReportsExactlyWhatItMade) {
  Folder.MakeDir("a");
  std::vector<std::string> Created;
  platform::CreateDirectoriesBelow(Folder.Path(), "a/b/c", &Created);
  EXPECT_EQ(Created, (std::vector<std::string>{"a/b", "a/b/c"}));
  EXPECT_EQ(platform::StatBelow(Folder.Path(), "a/b/c").Kind, TItemInfo::ikDirectory);
  Created.clear();
  platform::CreateDirectoriesBelow(Folder.Path(), "a/b/c", &Created);
  platform::CreateDirectoriesBelow(Folder.Path(), "", &Created);
  EXPECT_TRUE(Created.empty());
  // A file in the way: refused for this name, and what was made is still told.
  Folder.Write("n/file", "x");
  EXPECT_THROW(platform::CreateDirectoriesBelow(Folder.Path(), "n/file/d", &Created),
               platform::TError);
  EXPECT_TRUE(Created.empty());
  EXPECT_EQ(Folder.Read("n/file"), "x");
}

TEST_F(FilesBelowTest, TemporaryFilesHaveShortNamesOfTheirOwn) {
  Folder.MakeDir("d");
  std::string First, Second;
  auto A = platform::TFileWriter::CreateTempBelow(Folder.Path(), "d", First);
  auto B = platform::TFileWriter::CreateTempBelow(Folder.Path(), "d", Second);
  EXPECT_NE(First, Second);
  for (const std::string& Name : {First, Second}) {
    ASSERT_TRUE(Name.starts_with("d/")) << Name;
    EXPECT_TRUE(Name.ends_with(".pondixtmp")) << Name;
    EXPECT_LE(Name.size() - 2, 24u) << Name;
  }
  A->Write("abc", 3);
  A->SetModified(1600000000);
  A->Close();
  TItemInfo Written = platform::StatBelow(Folder.Path(), First);
  EXPECT_EQ(Written.Size, 3);
  EXPECT_EQ(Written.ModifiedUnix, 1600000000);
  B->Close();
  EXPECT_THROW(platform::TFileWriter::CreateTempBelow(Folder.Path(), "missing", First),
               platform::TError);
}

TEST_F(FilesBelowTest, ReplaceRefusesADirectoryAndKeepsTheTemporaryFile) {
  Folder.Write("target/inside", "kept");
  std::string Temp;
  auto Writer = platform::TFileWriter::CreateTempBelow(Folder.Path(), "", Temp);
  Writer->Write("new", 3);
  Writer->Close();
  EXPECT_THROW(platform::ReplaceBelow(Folder.Path(), Temp, "target"), platform::TError);
  EXPECT_EQ(Folder.Read("target/inside"), "kept");
  EXPECT_EQ(Folder.Read(Temp), "new");
  Folder.Write("file", "old");
  platform::ReplaceBelow(Folder.Path(), Temp, "file");
  EXPECT_EQ(Folder.Read("file"), "new");
  EXPECT_EQ(platform::StatBelow(Folder.Path(), Temp).Kind, TItemInfo::ikNone);
}

// A replace is one step: the old file is in place until the new one takes
// it, so no reader finds the name missing and no watcher sees it go.
TEST_F(FilesBelowTest, ReplaceNeverLeavesTheNameEmpty) {
  const struct {
    const char* Name;
    std::function<void(const std::string& Root, const std::string& Temp)> Replace;
  } Cases[] = {
      {"ReplaceBelow",
       [](const std::string& Root, const std::string& Temp) {
         platform::ReplaceBelow(Root, "docs/" + Temp, "docs/file.txt");
       }},
      {"TDirectoryBelow::Replace",
       [](const std::string& Root, const std::string& Temp) {
         platform::TDirectoryBelow::Open(Root, "docs")->Replace(Temp, "file.txt");
       }},
  };
  for (const auto& Case : Cases) {
    Folder.Write("docs/file.txt", std::string("old, ") + Case.Name);
    std::string Temp;
    auto Writer = platform::TFileWriter::CreateTempBelow(Folder.Path(), "docs", Temp);
    Writer->Write("new", 3);
    Writer->Close();
    const std::string Leaf = Temp.substr(Temp.rfind('/') + 1);
    const std::vector<platform::TDirChange> Changes = testing::ChangesUntilPlaced(
        Folder.Path(), [&] { Case.Replace(Folder.Path(), Leaf); }, "docs/file.txt");
    EXPECT_FALSE(testing::LeftItsPlace(Changes, "docs/file.txt")) << Case.Name;
    EXPECT_EQ(Folder.Read("docs/file.txt"), "new") << Case.Name;
  }
}

// The 8.3 short name the system gave the last component of Path, or empty
// where it gives none (Linux; volumes without short names).
std::string ShortLeafOf(const std::string& Path) {
#ifdef _WIN32
  wchar_t Short[1024];
  const DWORD Length = GetShortPathNameW(PathOf(Path).c_str(), Short, 1024);
  if (Length == 0 || Length >= 1024) return "";
  const std::u8string Leaf = fs::path(std::wstring(Short, Length)).filename().u8string();
  const std::u8string Long = PathOf(Path).filename().u8string();
  if (_wcsicmp(fs::path(Leaf).c_str(), fs::path(Long).c_str()) == 0) return "";
  return std::string(Leaf.begin(), Leaf.end());
#else
  (void)Path;
  return "";
#endif
}

// Names the system would take for another file's: a last dot or blank,
// which Windows strips, and an 8.3 short name. No operation below the
// folder reaches the other file through them, on either system.
TEST_F(FilesBelowTest, NamesThatAliasAnotherFileReachNothing) {
  Folder.Write("a.txt", "own");
  Folder.Write("report for 2024.txt", "long");
  Folder.Write("long directory name/in.txt", "in");
  std::vector<std::pair<std::string, std::string>> Aliases = {  // alias, the file it would be
      {"a.txt.", "a.txt"},
      {"a.txt ", "a.txt"},
      {"a.txt. .", "a.txt"},
      {"long directory name./in.txt", "long directory name/in.txt"},
      {"long directory name /in.txt", "long directory name/in.txt"}};
  if (const std::string Short = ShortLeafOf(Folder / "report for 2024.txt"); !Short.empty())
    Aliases.push_back({Short, "report for 2024.txt"});
  if (const std::string Short = ShortLeafOf(Folder / "long directory name"); !Short.empty())
    Aliases.push_back({Short + "/in.txt", "long directory name/in.txt"});
  const std::map<std::string, std::string> Before = Picture(Folder.Path());
  for (const auto& [Alias, Real] : Aliases) {
    SCOPED_TRACE(Alias);
    EXPECT_EQ(platform::StatBelow(Folder.Path(), Alias).Kind, TItemInfo::ikNone);
    EXPECT_EQ(platform::TFileReader::OpenBelow(Folder.Path(), Alias), nullptr);
    EXPECT_FALSE(platform::SetModifiedBelow(Folder.Path(), Alias, 1000000000));
    try {
      EXPECT_FALSE(platform::RemoveFileBelow(Folder.Path(), Alias));
    } catch (const platform::TError&) {
    }
    std::string Temp;
    auto Writer = platform::TFileWriter::CreateTempBelow(Folder.Path(), "", Temp);
    Writer->Write("over", 4);
    Writer->Close();
    try {
      platform::ReplaceBelow(Folder.Path(), Temp, Alias);
    } catch (const platform::TError&) {
      platform::RemoveFileBelow(Folder.Path(), Temp);
    }
    EXPECT_EQ(Folder.Read(Real), Before.at(Real));
  }
}

TEST_F(FilesBelowTest, RemoveAndSetTimeTouchRegularFilesOnly) {
  Folder.Write("f.txt", "x");
  Folder.Write("d/inner.txt", "y");
  EXPECT_FALSE(platform::RemoveFileBelow(Folder.Path(), "d"));
  EXPECT_FALSE(platform::SetModifiedBelow(Folder.Path(), "d", 1000000000));
  EXPECT_FALSE(platform::RemoveFileBelow(Folder.Path(), "missing"));
  EXPECT_FALSE(platform::RemoveFileBelow(Folder.Path(), "missing/x"));
  EXPECT_FALSE(platform::SetModifiedBelow(Folder.Path(), "missing", 1000000000));
  EXPECT_EQ(Folder.Read("d/inner.txt"), "y");
  ASSERT_TRUE(platform::SetModifiedBelow(Folder.Path(), "f.txt", 1000000001));
  EXPECT_EQ(platform::StatBelow(Folder.Path(), "f.txt").ModifiedUnix, 1000000001);
  EXPECT_TRUE(platform::RemoveFileBelow(Folder.Path(), "f.txt"));
  EXPECT_EQ(platform::StatBelow(Folder.Path(), "f.txt").Kind, TItemInfo::ikNone);

  Outside.Write("x.txt", "outside");
  ASSERT_TRUE(platform::SetModifiedBelow(Outside.Path(), "x.txt", 1200000000));
  if (!MakeLink(Outside / "x.txt", Folder / "l.txt", false) ||
      !MakeLink(Outside.Path(), Folder / "out", true)) {
    GTEST_SKIP() << "cannot make links here";
  }
  const auto Before = Picture(Outside.Path());
  for (const char* Name : {"l.txt", "out", "out/x.txt"}) {
    SCOPED_TRACE(Name);
    EXPECT_FALSE(platform::SetModifiedBelow(Folder.Path(), Name, 1000000000));
    EXPECT_FALSE(platform::RemoveFileBelow(Folder.Path(), Name));
  }
  EXPECT_EQ(Picture(Outside.Path()), Before);
  EXPECT_EQ(platform::StatBelow(Outside.Path(), "x.txt").ModifiedUnix, 1200000000);
  EXPECT_EQ(platform::StatBelow(Folder.Path(), "l.txt").Kind, TItemInfo::ikOther);
  EXPECT_EQ(platform::StatBelow(Folder.Path(), "out").Kind, TItemInfo::ikOther);
}

// Second names and moves never replace anything; a listing shows files and
// folders, each folder before what it holds, and no link.
TEST_F(FilesBelowTest, LinkMoveAndListNeverReplaceOrFollow) {
  Folder.Write("a.txt", "a");
  Folder.Write("taken.txt", "taken");
  Folder.MakeDir("keep");
  const platform::TLinkResult Linked = platform::LinkBelow(Folder.Path(), "a.txt", "keep/a.txt");
  ASSERT_NE(Linked, platform::lrNameTaken);
  if (Linked == platform::lrLinked) {
    EXPECT_EQ(Folder.Read("keep/a.txt"), "a");
  }
  EXPECT_EQ(platform::LinkBelow(Folder.Path(), "a.txt", "taken.txt"), platform::lrNameTaken);
  EXPECT_FALSE(platform::MoveBelow(Folder.Path(), "a.txt", "taken.txt"));
  EXPECT_EQ(Folder.Read("taken.txt"), "taken");
  EXPECT_THROW(platform::MoveBelow(Folder.Path(), "keep", "moved"), platform::TError);
  EXPECT_THROW(platform::MoveBelow(Folder.Path(), "a.txt", "missing/a.txt"), platform::TError);
  ASSERT_TRUE(platform::MoveBelow(Folder.Path(), "a.txt", "keep/moved.txt"));
  EXPECT_EQ(Folder.Read("keep/moved.txt"), "a");
  EXPECT_EQ(platform::StatBelow(Folder.Path(), "a.txt").Kind, TItemInfo::ikNone);

  Folder.Write("keep/deeper/b.txt", "bb");
  Outside.Write("x.txt", "outside");
  const bool Links = MakeLink(Outside.Path(), Folder / "keep/out", true);
  std::vector<platform::TTreeItem> Items;
  ASSERT_TRUE(platform::ListTreeBelow(Folder.Path(), "keep", Items));
  std::map<std::string, int64_t> Listed;  // name -> size, -1 for a folder
  std::map<std::string, size_t> Position;
  for (size_t i = 0; i < Items.size(); ++i) {
    const bool File = Items[i].Info.Kind == TItemInfo::ikFile;
    Listed[Items[i].Name] = File ? Items[i].Info.Size : -1;
    Position[Items[i].Name] = i;
  }
  std::map<std::string, int64_t> Expected = {
      {"keep/moved.txt", 1}, {"keep/deeper", -1}, {"keep/deeper/b.txt", 2}};
  if (Linked == platform::lrLinked) Expected["keep/a.txt"] = 1;
  EXPECT_EQ(Listed, Expected) << (Links ? "with a link to elsewhere" : "");
  EXPECT_LT(Position["keep/deeper"], Position["keep/deeper/b.txt"]);
  EXPECT_FALSE(platform::ListTreeBelow(Folder.Path(), "missing", Items));
  EXPECT_TRUE(Items.empty());
}

TEST_F(FilesBelowTest, LinksOnTheWayAreRefusedByEveryWrite) {
  Outside.Write("x.txt", "outside");
  if (!MakeLink(Outside.Path(), Folder / "docs", true)) GTEST_SKIP() << "cannot make links here";
  const auto Before = Picture(Outside.Path());
  std::string Temp;
  EXPECT_THROW(platform::CreateDirectoriesBelow(Folder.Path(), "docs/new"), platform::TError);
  EXPECT_THROW(platform::TFileWriter::CreateTempBelow(Folder.Path(), "docs", Temp),
               platform::TError);
  auto Writer = platform::TFileWriter::CreateTempBelow(Folder.Path(), "", Temp);
  Writer->Close();
  EXPECT_THROW(platform::ReplaceBelow(Folder.Path(), Temp, "docs/x.txt"), platform::TError);
  EXPECT_THROW(platform::ReplaceBelow(Folder.Path(), Temp, "docs/y.txt"), platform::TError);
  EXPECT_THROW(platform::LinkBelow(Folder.Path(), Temp, "docs/y.txt"), platform::TError);
  EXPECT_THROW(platform::MoveBelow(Folder.Path(), Temp, "docs/y.txt"), platform::TError);
  EXPECT_THROW(platform::MoveBelow(Folder.Path(), "docs/x.txt", "x.txt"), platform::TError);
  std::vector<platform::TTreeItem> Items;
  EXPECT_FALSE(platform::ListTreeBelow(Folder.Path(), "docs", Items));
  EXPECT_EQ(Picture(Outside.Path()), Before);
  try {
    platform::CreateDirectoriesBelow(Folder.Path(), "docs/new");
  } catch (const platform::TError& Error) {
    EXPECT_EQ(std::string(Error.what()).find("Link in the way: "), 0u) << Error.what();
  }
}

}  // namespace
}  // namespace pondix
