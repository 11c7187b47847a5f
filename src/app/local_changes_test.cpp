// The change path under fire: a user working in the folder while downloads
// land in it and full scans run, fed through the same calls the watcher's
// reports take.
#include "app/local_changes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "fs/scanner.h"
#include "name_case.h"
#include "platform/files.h"
#include "temp_folder.h"

namespace pondix {
namespace {

namespace fs = std::filesystem;
using testing::TTempFolder;

// Name -> size and time, as the list holds it and as a scan finds it.
std::map<std::string, std::pair<int64_t, double>> Listing(const TFileEntries& Entries) {
  std::map<std::string, std::pair<int64_t, double>> Out;
  for (const TFileEntry& Entry : Entries) Out[Entry.Name] = {Entry.Size, Entry.Modified};
  return Out;
}

// Puts files in place as a download does: a temporary file renamed over the
// name, then the list learns it. Pauses between rounds when asked.
class TDownloads {
 public:
  TDownloads(const TTempFolder& Folder, TFileList& Files, platform::TSpinLock& Lock)
      : Folder(Folder), Files(Files), Lock(Lock), Thread([this] { Run(); }) {}
  ~TDownloads() {
    Stop = true;
    Thread.join();
  }
  // Waits until no download is between its rename and its list update.
  void Pause() {
    std::unique_lock<std::mutex> Hold(StateLock);
    Paused = true;
    Changed.wait(Hold, [this] { return !Busy; });
  }
  void Resume() {
    std::lock_guard<std::mutex> Hold(StateLock);
    Paused = false;
    Changed.notify_all();
  }
  const std::set<std::string>& Names() const { return Made; }

 private:
  void Run() {
    std::mt19937 Random(7);
    for (int Round = 0; !Stop; ++Round) {
      {
        std::unique_lock<std::mutex> Hold(StateLock);
        Changed.wait(Hold, [this] { return !Paused || Stop; });
        if (Stop) return;
        Busy = true;
      }
      // New files in a few folders, and now and then a newer version.
      const std::string Name = "dl/d" + std::to_string(Round % 7) + "/f" +
                               std::to_string(Random() % 400) + ".bin";
      const std::string Temp = Name + ".x.pondixtmp";
      Folder.Write(Temp, std::string(1 + Random() % 50, 'd'));
      platform::ReplaceBelow(Folder.Path(), Temp, Name);
      const platform::TItemInfo Info = platform::StatBelow(Folder.Path(), Name);
      {
        std::lock_guard<platform::TSpinLock> Hold(Lock);
        Files.Update({Name, Info.Size, ModifiedDays(Info.ModifiedUnix, Info.ModifiedNs), ""});
      }
      {
        std::lock_guard<std::mutex> Hold(StateLock);
        Made.insert(Name);
        Busy = false;
        Changed.notify_all();
      }
    }
  }

  const TTempFolder& Folder;
  TFileList& Files;
  platform::TSpinLock& Lock;
  std::atomic<bool> Stop{false};
  std::mutex StateLock;
  std::condition_variable Changed;
  bool Paused = false;
  bool Busy = false;
  std::set<std::string> Made;  // guarded by StateLock; read while paused
  std::thread Thread;
};

TEST(LocalChanges, RandomWorkWithDownloadsAndScansKeepsTheListTrueAndDeletesNothingThere) {
  TTempFolder Folder;
  TFileList Files;
  platform::TSpinLock Lock;
  TSyncEngine Engine(Folder.Path(), Files, Lock);
  TLocalChanges Local(Folder.Path(), Files, Lock, Engine);
  ASSERT_TRUE(Local.FullScan());

  std::mt19937 Random(11);
  std::vector<std::string> Live;  // the user's files
  int Made = 0;
  auto Pick = [&] { return Live[Random() % Live.size()]; };
  auto Forget = [&](const std::string& Name) { std::erase(Live, Name); };
  std::set<std::string> RemovedByUser;
  // Applies what the removals say, as the application does.
  auto ApplyRemovals = [&] {
    for (const std::string& Name : Local.TakeRemovals()) {
      EXPECT_EQ(platform::StatBelow(Folder.Path(), Name).Kind, platform::TItemInfo::ikNone)
          << Name << " announced removed while it is there";
      EXPECT_EQ(Name.rfind("dl/", 0), std::string::npos) << Name << ": a download taken for a removal";
      std::lock_guard<platform::TSpinLock> Hold(Lock);
      if (!Files.Remove(Name)) Files.RemoveBelow(Name);
    }
  };

  TDownloads Downloads(Folder, Files, Lock);
  for (int Batch = 0; Batch < 30; ++Batch) {
    for (int Step = 0; Step < 20; ++Step) {
      const int Action = Live.empty() ? 0 : int(Random() % 7);
      if (Action <= 1) {  // a new file
        const std::string Name = "u/d" + std::to_string(Random() % 5) + "/n" + std::to_string(Made++);
        Folder.Write(Name, std::string(Random() % 30, 'u'));
        Live.push_back(Name);
        Local.Take(Name);
      } else if (Action == 2) {  // an append
        const std::string Name = Pick();
        Folder.Write(Name, Folder.Read(Name) + "+");
        Local.Take(Name);
      } else if (Action == 3) {  // a rename
        const std::string From = Pick();
        const std::string To = "u/r" + std::to_string(Made++);
        fs::rename(Folder / From, Folder / To);
        Forget(From);
        Live.push_back(To);
        Local.QueueRemoval(From);
        Local.Take(To);
      } else if (Action == 4) {  // a deletion
        const std::string Name = Pick();
        fs::remove(Folder / Name);
        Forget(Name);
        Local.QueueRemoval(Name);
      } else if (Action == 5) {  // a folder moved, with what it holds
        const std::string From = "u/d" + std::to_string(Random() % 5);
        const std::string To = "u/m" + std::to_string(Made++);
        if (!fs::exists(Folder / From)) continue;
        fs::rename(Folder / From, Folder / To);
        for (std::string& Name : Live) {
          if (Name.rfind(From + "/", 0) == 0) Name = To + Name.substr(From.size());
        }
        Local.QueueRemoval(From);
        Local.Take(To);
      } else {  // a scan, while downloads go on landing
        Local.FullScan();
      }
    }
    ApplyRemovals();
    // Quiet for a moment: the list must be what a scan of the disk finds.
    Downloads.Pause();
    // A late notice of a download (the watcher stalled behind a long scan):
    // the list already holds the file as the disk shows it.
    for (const std::string& Name : Downloads.Names()) EXPECT_FALSE(Local.Take(Name)) << Name;
    Local.FullScan();
    ApplyRemovals();
    TFileEntries Scanned;
    ASSERT_TRUE(ScanFolder(Folder.Path(), Scanned));
    {
      std::lock_guard<platform::TSpinLock> Hold(Lock);
      ASSERT_EQ(Listing(Files.Entries()), Listing(Scanned)) << "batch " << Batch;
    }
    Downloads.Resume();
  }
}

// What the removal of a name tells the peers: a file that was listed (as
// the list spells it), or the files listed below a folder and then the
// folder itself; nothing for a name that was never listed as a file and had
// none below it (an empty folder, a link, a pipe), which may stand where a
// peer has a file of that name.
TEST(LocalChanges, ARemovalTellsOnlyOfWhatWasListedAsAFile) {
  const TNameCaseFor Folded(true);
  TTempFolder Folder;
  TFileList Files;
  platform::TSpinLock Lock;
  TSyncEngine Engine(Folder.Path(), Files, Lock);
  TLocalChanges Local(Folder.Path(), Files, Lock, Engine);
  for (const char* Name : {"file.txt", "Docs/a.txt", "Docs/sub/b.txt", "Other.txt", "keep.txt"})
    Files.Append({Name, 1, 45000.0, ""});
  using TNames = std::vector<std::string>;
  struct TCase {
    const char* Removed;
    TNames Files;
    TNames Notices;
  };
  const TCase Cases[] = {
      {"an empty folder", {}, {}},
      {"a link", {}, {}},
      {"a pipe", {}, {}},
      {"file.txt", {"file.txt"}, {"file.txt"}},
      {"file.txt", {}, {}},  // gone already
      {"Docs", {"Docs/a.txt", "Docs/sub/b.txt"}, {"Docs/a.txt", "Docs/sub/b.txt", "Docs"}},
      {"OTHER.TXT", {"Other.txt"}, {"Other.txt"}},
  };
  for (const TCase& Case : Cases) {
    const TLocalChanges::TUnlisted Gone = Local.Unlist(Case.Removed);
    EXPECT_EQ(Gone.Files, Case.Files) << Case.Removed;
    EXPECT_EQ(Gone.Notices, Case.Notices) << Case.Removed;
  }
  ASSERT_EQ(Files.Size(), 1u);
  EXPECT_EQ(Files.Entries()[0].Name, "keep.txt");
}

}  // namespace
}  // namespace pondix
