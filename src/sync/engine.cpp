#include "sync/engine.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/captions.h"
#include "fs/ignore_rules.h"
#include "fs/scanner.h"
#include "net/safe_name.h"
#include "sync/claimed_jobs.h"
#include "sync/decide.h"
#include "sync/fetch.h"
#include "sync/run_parts.h"

namespace pondix {

namespace {

// ".." inside a component ("notes..txt"), not a component of its own: a
// plain name of the peer's that the wire's rule keeps from being fetched.
bool HasDotsInsideComponent(const std::string& Name) {
  for (size_t At = Name.find(".."); At != std::string::npos; At = Name.find("..", At + 1)) {
    const bool Starts = At == 0 || Name[At - 1] == '/';
    const bool Ends = At + 2 == Name.size() || Name[At + 2] == '/';
    if (Starts && Ends) return false;
  }
  return true;
}

std::string_view LeafOf(std::string_view Name) {
  const size_t Slash = Name.rfind('/');
  return Slash == std::string_view::npos ? Name : Name.substr(Slash + 1);
}

// The peer's list: only what changed since the last run that finished, from
// a peer that can say so; the whole list otherwise. Reached is set when the
// answer tells where the peer's list stands; Whole when it is the whole list.
// Parents receives the parent of each entry, where the peer tells them;
// ModesTold whether each entry's execute bit is the peer's.
bool FetchList(TSyncEngine& Engine, const std::string& Address, uint16_t Port, TPeerAbilities& Peer,
               TFileEntries& Remote, std::vector<TFileVersion>& Parents, bool& ModesTold,
               std::optional<TListPosition>& Reached, bool& Whole,
               std::vector<TDeletionNote>& Deletions) {
  Reached.reset();
  Whole = true;
  Deletions.clear();
  Parents.clear();
  ModesTold = false;
  // What was passed over under other rules is not among the changes since.
  if (Peer.KnownUnder != IgnoreRulesGeneration()) Peer.Known = TListPosition{};
  if (!Peer.LacksListSince) {
    TListChanges Changes;
    if (RequestListChanges(Address, Port, Peer.Known, Changes, Peer, &Engine.Cancel)) {
      Engine.PeerDrops(Address, Port)->NoteInstance(Changes.Now.Instance);
      // Changes since a point of another instance, or before the one asked
      // about, cannot be right: the whole list settles it.
      const bool Sound = Changes.Full || (Changes.Now.Instance == Peer.Known.Instance &&
                                          Changes.Now.Generation >= Peer.Known.Generation);
      if (Sound) {
        Remote = std::move(Changes.Entries);
        Parents = std::move(Changes.Parents);
        ModesTold = Changes.ModesTold;
        Deletions = std::move(Changes.Deletions);
        Reached = Changes.Now;
        Whole = Changes.Full;
        return true;
      }
      Peer.Known = TListPosition{};
    } else if (!Peer.LacksListSince) {
      return false;
    }
  }
  return RequestFileList(Address, Port, Remote, &Engine.Cancel);
}

// One run against one peer, in the order Run takes it: the peer's list,
// every decision, the transfers, and last the delete notices the peer
// missed. On the run's thread; the helper threads of RunParallel share it.
class TSyncRun {
 public:
  TSyncRun(TSyncEngine& Engine, const std::string& Address, uint16_t Port, TSyncStats& Stats,
           const std::function<void()>& OnWork)
      : Engine(Engine),
        Address(Address),
        Port(Port),
        Stats(Stats),
        OnWork(OnWork),
        Peer(Engine.PeerAbilities(Address, Port)) {}

  void Run() {
    const uint64_t Rules = IgnoreRulesGeneration();
    // The changes since Known do not bring again a file that was passed over
    // for what stood in its way here: once that has gone, the whole list does.
    if (SomethingOutOfTheWay()) Peer->Known = TListPosition{};
    bool& Whole = WholeList;
    if (!ReceiveList(Whole)) {
      Stats.ListFailed = true;
      return;
    }
    // A name here in another spelling may be the peer's second spelling of
    // one file, or its only one: its whole list tells (SpellingsKept).
    if (!Whole && AnotherSpellingHere()) {
      Peer->Known = TListPosition{};
      if (!ReceiveList(Whole)) {
        Stats.ListFailed = true;
        return;
      }
    }
    // The peer's deletions first: a file deleted there in the version here
    // goes, and one made again there after a deletion is fetched.
    for (const TDeletionNote& Note : Deletions) {
      if (Engine.Cancel.Cancelled()) break;
      if (!ApplyDeletionNote(Engine, Note, Address)) Unresolved = true;
    }
    if (!Remote.empty()) {
      Watcher = Engine.GetWatcher();
      if (!DecideAll()) return;
      if (OnWork && !(Small.empty() && Large.empty())) OnWork();
      FindCopiesHere();
      FetchCopies();
      FetchSmall();
      FetchLarge();
      FetchLater();
      SetModes();
      // Last: a peer that has just arrived learns who we are meanwhile, and
      // takes delete notices only from peers it knows.
      TPeerInfo To;
      To.Address = Address;
      To.Port = Port;
      for (const std::string& Name : Resend) Engine.Notices.DeleteNotice(To, Name);
    }
    Stats.Unfinished = Unresolved;
    // The next run asks for what changed since here, unless something was left undone.
    if (Reached && !Unresolved && !Engine.Cancel.Cancelled()) {
      Peer->Known = *Reached;
      Peer->KnownUnder = Rules;
      if (Rules == IgnoreRulesGeneration()) Engine.NotePosition(Address, Port, *Reached);
    }
  }

 private:
  // Asked again as a download would be: a peer busy for a moment is no
  // reason to skip a run.
  bool ReceiveList(bool& Whole) {
    for (int Attempt = 1;; ++Attempt) {
      if (FetchList(Engine, Address, Port, *Peer, Remote, RemoteParents, RemoteModesTold, Reached,
                    Whole, Deletions))
        return true;
      if (Attempt == DownloadAttempts || Engine.Cancel.Cancelled()) return false;
      PauseBeforeAttempt(Attempt + 1);
    }
  }

  // First every decision (quick: the lists, and the disk only where the
  // list knows nothing), then the transfers. False when cancelled.
  bool DecideAll() {
    TDiskLook Disk(Engine.Folder);
    const std::unordered_map<std::string, const TFileEntry*> OneFileHere = SpellingsKept();
    for (const TFileEntry& R : Remote) {
      if (Engine.Cancel.Cancelled()) return false;
      if (R.Name.find("..") != std::string::npos) {
        if (HasDotsInsideComponent(R.Name) && Engine.PassedOver.First(R.Name)) {
          WriteLine(FormatCaption(CaptionNotFetched, {R.Name, "\"..\" in a name is never fetched"}),
                    clYellow, lkWarning);
        }
        continue;
      }
      if (!IsSafeWireName(R.Name)) {
        ReportSkipped(R.Name, "not a valid file name here");
        continue;
      }
      if (IsOwnFileName(R.Name) || IsIgnoredName(R.Name)) continue;
      if (!OneFileHere.empty()) {
        auto Kept = OneFileHere.find(NameKey(R.Name));
        if (Kept != OneFileHere.end() && Kept->second != &R) {
          if (Engine.PassedOver.First(R.Name)) {
            ReportSkipped(R.Name, "one file here with " + Kept->second->Name +
                                      " (letter case aside): passed over");
          }
          continue;
        }
      }
      std::string LocalName;
      const size_t At = size_t(&R - Remote.data());
      const TFileVersion Parent = At < RemoteParents.size() ? RemoteParents[At] : TFileVersion{};
      // A system without the bit leaves it alone, as it does its own files'.
      std::optional<bool> Executable;
      if (RemoteModesTold && At < RemoteParents.size() && platform::FilesHaveExecuteBit)
        Executable = R.Executable;
      switch (Decide(Engine, Disk, Address, R, Parent, LocalName,
                     Executable.has_value() && !WholeList)) {
        case dcSkip:
          continue;
        case dcInTheWay:
          Peer->InTheWay.insert(R.Name);
          continue;
        case dcResendDelete:
          Resend.push_back(R.Name);
          continue;
        case dcSetMode:
          Modes.push_back(TFetchJob{&R, std::move(LocalName), {}, {}, Parent, Executable});
          continue;
        case dcDownload:
          break;
      }
      (R.Size >= ProgressMinSize ? Large : Small)
          .push_back(TFetchJob{&R, std::move(LocalName), {}, {}, Parent, Executable});
    }
    return true;
  }

  // True when a name of Peer->InTheWay is free here now; the whole list is
  // then taken, and tells again what is still in the way.
  bool SomethingOutOfTheWay() {
    TDiskLook Disk(Engine.Folder);
    for (const std::string& Name : Peer->InTheWay) {
      const platform::TItemInfo::TKind Kind = Disk.At(Name).Kind;
      if (Kind == platform::TItemInfo::ikNone || Kind == platform::TItemInfo::ikFile) {
        Peer->InTheWay.clear();
        return true;
      }
    }
    return false;
  }

  // True where this disk folds letter case and one of the peer's names is
  // listed here in another spelling only.
  bool AnotherSpellingHere() const {
    if (!NamesFoldCase()) return false;
    std::lock_guard<platform::TSpinLock> Hold(Engine.Lock);
    for (const TFileEntry& R : Remote) {
      if (Engine.Entries.Find(R.Name) != nullptr && Engine.Entries.FindExact(R.Name) == nullptr)
        return true;
    }
    return false;
  }

  // Where this disk folds letter case, a peer's names that differ only in
  // case would all land on one file here, each overwriting the last. One of
  // them is taken: the spelling the file has here, else the first listed.
  // The result names, by NameKey, the entry kept where a key has several.
  std::unordered_map<std::string, const TFileEntry*> SpellingsKept() const {
    std::unordered_map<std::string, const TFileEntry*> Kept;
    if (!NamesFoldCase()) return Kept;
    std::unordered_map<std::string, const TFileEntry*> First;
    for (const TFileEntry& R : Remote) {
      auto [It, New] = First.try_emplace(NameKey(R.Name), &R);
      if (New) continue;
      auto [Chosen, Added] = Kept.try_emplace(It->first, It->second);
      std::lock_guard<platform::TSpinLock> Hold(Engine.Lock);
      if (Engine.Entries.FindExact(R.Name) != nullptr &&
          Engine.Entries.FindExact(Chosen->second->Name) == nullptr) {
        Chosen->second = &R;
      }
    }
    return Kept;
  }

  // Small files in batches, each down one connection; from a peer without
  // batches several at a time, a connection each, so that the round trips
  // overlap.
  void FetchSmall() {
    std::vector<std::vector<TFetchJob>> Batches;
    if (!Peer->LacksGetFiles) {
      Batches = MakeBatches(std::move(Small));
      Small.clear();
    }
    // A peer not yet known to take batches is asked with one first.
    if (!Batches.empty() && !Peer->HasGetFiles) {
      FetchBatch(Batches.front());
      Batches.erase(Batches.begin());
      if (Peer->LacksGetFiles) {
        Small.clear();
        for (std::vector<TFetchJob>& Batch : Batches)
          for (TFetchJob& Job : Batch) Small.push_back(std::move(Job));
        Batches.clear();
      }
    }
    if (Batches.empty()) {
      RunParallel<TFetchJob>(Small, MaxParallelDownloads, Engine.Cancel,
                             [this](const TFetchJob& Job) { FetchClaimed(Job); });
    } else {
      RunParallel<std::vector<TFetchJob>>(
          Batches, ParallelBatches, Engine.Cancel,
          [this](const std::vector<TFetchJob>& Batch) { FetchBatch(Batch); });
    }
    Stats.Received = Received;
  }

  // Missing files whose content may be here already: under another name
  // in the folder (copied there, or a folder renamed on the peer whose old
  // names are not gone here yet) or just kept in the trash (those old names
  // removed here a moment ago), found by size and time. Each is built on
  // that file, so the blocks the two share do not travel; they leave the
  // batches and are fetched one by one.
  void FindCopiesHere() {
    if (Peer->LacksBlocks) return;
    struct TSource {
      std::string Name;
      double Modified;
      std::string Original;  // a kept file's place before the trash
    };
    std::unordered_map<int64_t, std::vector<TSource>> BySize;
    for (const std::vector<TFetchJob>* Jobs : {&Small, &Large}) {
      for (const TFetchJob& Job : *Jobs)
        if (Job.Remote->Size >= CopyMinSize) BySize[Job.Remote->Size];
    }
    if (BySize.empty()) return;
    std::unordered_set<std::string> Listed;  // jobs that update a file here: not copies
    {
      std::lock_guard<platform::TSpinLock> Hold(Engine.Lock);
      for (const TFileEntry& Entry : Engine.Entries.Entries()) {
        if (auto Found = BySize.find(Entry.Size); Found != BySize.end())
          Found->second.push_back({Entry.Name, Entry.Modified, {}});
      }
      for (const std::vector<TFetchJob>* Jobs : {&Small, &Large}) {
        for (const TFetchJob& Job : *Jobs)
          if (Engine.Entries.Find(Job.LocalName)) Listed.insert(Job.LocalName);
      }
    }
    const auto Kept = Engine.RecentKeeps.Select(
        [&](const TRecentKeeps::TKept& Item) { return BySize.count(Item.Info.Size) > 0; });
    for (const TRecentKeeps::TKept& Item : Kept)
      BySize[Item.Info.Size].push_back({Item.Kept, DiskDays(Item.Info), Item.Original});
    // Of several alike, the one of the same leaf name: a folder renamed
    // keeps the names of its files.
    auto Found = [&](TFetchJob& Job) {
      if (Job.Remote->Size < CopyMinSize || Listed.count(Job.LocalName)) return false;
      const std::string_view Leaf = LeafOf(Job.LocalName);
      for (const TSource& Source : BySize[Job.Remote->Size]) {
        if (CompareModified(Job.Remote->Modified, Source.Modified) != 0 ||
            SameFileName(Source.Name, Job.LocalName)) {
          continue;
        }
        const bool SameLeaf =
            SameFileName(LeafOf(Source.Original.empty() ? Source.Name : Source.Original), Leaf);
        if (Job.Base.empty() || SameLeaf) Job.Base = Source.Name;
        if (SameLeaf) break;
      }
      return !Job.Base.empty();
    };
    for (std::vector<TFetchJob>* Jobs : {&Small, &Large}) {
      std::erase_if(*Jobs, [&](TFetchJob& Job) {
        if (!Found(Job)) return false;
        Copies.push_back(std::move(Job));
        return true;
      });
    }
  }

  void FetchCopies() {
    RunParallel<TFetchJob>(Copies, MaxParallelDownloads, Engine.Cancel,
                           [this](const TFetchJob& Job) { FetchClaimed(Job); });
    Stats.Received = Received;
  }

  // Large files one after the other, each with its progress line.
  void FetchLarge() {
    for (const TFetchJob& Job : Large) {
      if (Engine.Cancel.Cancelled()) break;
      FetchClaimed(Job);
      Stats.Received = Received;
    }
  }

  // What another run was fetching: once it is done, mostly in place.
  void FetchLater() {
    for (std::vector<TFetchJob> Waiting = Later.Take(); !Waiting.empty(); Waiting = Later.Take()) {
      for (const TFetchJob& Job : Waiting) {
        Engine.Claims.WaitFree(Job.LocalName, Engine.Cancel);
        if (Engine.Cancel.Cancelled()) break;
        FetchClaimed(Job);
      }
      if (Engine.Cancel.Cancelled()) break;
    }
    Stats.Received = Received;
  }

  // Files here in the peer's version whose execute bit alone changed there.
  void SetModes() {
    for (const TFetchJob& Job : Modes) {
      if (Engine.Cancel.Cancelled()) break;
      if (!SetModeHere(Engine, Job, Watcher)) Unresolved = true;
    }
  }

  void FetchBatch(const std::vector<TFetchJob>& Batch) {
    TClaimedJobs Claimed(Engine, Batch, Later);
    FetchInBatches(Engine, Address, Port, Claimed.Jobs, Watcher, *Peer, Received, Unresolved,
                   [this](const TFetchJob& Job) { FetchOne(Job); });
  }

  void FetchClaimed(const TFetchJob& Job) {
    TClaimedJobs Claimed(Engine, {Job}, Later);
    for (const TFetchJob& Mine : Claimed.Jobs) FetchOne(Mine);
  }

  void FetchOne(const TFetchJob& Job) {
    if (Fetch(Engine, Address, Port, Job, Watcher, *Peer)) {
      ++Received;
    } else {
      Unresolved = true;
    }
  }

  TSyncEngine& Engine;
  const std::string& Address;
  const uint16_t Port;
  TSyncStats& Stats;
  const std::function<void()>& OnWork;
  const std::shared_ptr<TPeerAbilities> Peer;
  std::shared_ptr<TFileWatcher> Watcher;
  TFileEntries Remote;
  std::vector<TFileVersion> RemoteParents;  // per entry of Remote, where the peer tells them
  bool RemoteModesTold = false;             // each entry of Remote carries the peer's execute bit
  bool WholeList = true;                    // Remote is the peer's whole list, not its changes
  std::vector<TDeletionNote> Deletions;  // what the peer's list tells of deletions
  // Where the peer's list stands once this run has dealt with all of it.
  std::optional<TListPosition> Reached;
  // The jobs point into Remote.
  std::vector<TFetchJob> Small, Large, Copies, Modes;
  std::vector<std::string> Resend;  // names deleted here that the peer still lists
  TLaterJobs Later;
  std::atomic<int32_t> Received{0};
  // Set by whatever leaves an entry undone: the next run asks again from
  // where the last finished run left off.
  std::atomic<bool> Unresolved{false};
};

}  // namespace

bool TSyncEngine::FolderIsThere() const {
  return FolderHold && FolderHold->StillAt(Folder) && platform::DirectoryListable(Folder);
}

std::shared_ptr<TFileWatcher> TSyncEngine::GetWatcher() {
  std::lock_guard<std::mutex> Hold(WatcherLock);
  return Watcher;
}

void TSyncEngine::SetWatcher(std::shared_ptr<TFileWatcher> NewWatcher) {
  std::lock_guard<std::mutex> Hold(WatcherLock);
  Watcher = std::move(NewWatcher);
}

TSyncEngine::TPeerState& TSyncEngine::PeerState(const std::string& Address, uint16_t Port) {
  const std::string Key = Address + ":" + std::to_string(Port);
  auto [It, New] = Peers.try_emplace(Key);
  if (New) {
    // Where an earlier run (of this start or the last) left its list.
    auto Reached = Positions.find(Key);
    if (Reached != Positions.end()) {
      It->second.Abilities->Known = Reached->second.first;
      It->second.Abilities->KnownUnder = IgnoreRulesGeneration();
    }
  }
  return It->second;
}

void TSyncEngine::SetRulesPrint(const std::string& Print) {
  std::lock_guard<std::mutex> Hold(PeersLock);
  if (Print == RulesPrint) return;
  // Positions reached under other rules leave out what these take in.
  if (!RulesPrint.empty()) Positions.clear();
  RulesPrint = Print;
}

void TSyncEngine::NotePosition(const std::string& Address, uint16_t Port,
                               const TListPosition& Position) {
  std::lock_guard<std::mutex> Hold(PeersLock);
  Positions[Address + ":" + std::to_string(Port)] = {Position, false};
}

std::vector<TStoredPeer> TSyncEngine::PositionsToSave() {
  std::vector<TStoredPeer> Changed;
  std::lock_guard<std::mutex> Hold(PeersLock);
  for (auto& [Key, Position] : Positions) {
    if (Position.second) continue;
    Position.second = true;
    Changed.push_back(
        TStoredPeer{Key + " " + RulesPrint, Position.first.Instance, Position.first.Generation});
  }
  return Changed;
}

void TSyncEngine::LoadPositions(const std::vector<TStoredPeer>& Stored) {
  std::lock_guard<std::mutex> Hold(PeersLock);
  const std::string Suffix = " " + RulesPrint;
  for (const TStoredPeer& Peer : Stored) {
    if (Peer.Key.size() <= Suffix.size() ||
        Peer.Key.compare(Peer.Key.size() - Suffix.size(), Suffix.size(), Suffix) != 0) {
      continue;
    }
    Positions[Peer.Key.substr(0, Peer.Key.size() - Suffix.size())] = {
        TListPosition{Peer.Instance, Peer.Generation}, true};
  }
}

std::shared_ptr<TPeerAbilities> TSyncEngine::PeerAbilities(const std::string& Address,
                                                           uint16_t Port) {
  std::lock_guard<std::mutex> Hold(PeersLock);
  return PeerState(Address, Port).Abilities;
}

std::shared_ptr<TDroppedNames> TSyncEngine::PeerDrops(const std::string& Address, uint16_t Port) {
  std::lock_guard<std::mutex> Hold(PeersLock);
  return PeerState(Address, Port).Drops;
}

void TSyncEngine::ForgetPeer(const std::string& Address) {
  std::lock_guard<std::mutex> Hold(PeersLock);
  std::erase_if(Peers, [&](const auto& Item) { return Item.first.rfind(Address + ":", 0) == 0; });
  PeerNames.erase(Address);
}

void TSyncEngine::NamePeer(const std::string& Address, const std::string& Shown) {
  std::lock_guard<std::mutex> Hold(PeersLock);
  PeerNames[Address] = Shown;
}

std::string TSyncEngine::PeerName(const std::string& Address) {
  {
    std::lock_guard<std::mutex> Hold(PeersLock);
    auto Found = PeerNames.find(Address);
    if (Found != PeerNames.end() && !Found->second.empty()) return Found->second;
  }
  return Address.empty() ? std::string("a peer") : Address;
}

void ListChangesSince(TSyncEngine& Engine, uint64_t Since, TListChanges& Changes) {
  std::vector<TFileLineage> Lineages;
  {
    std::lock_guard<platform::TSpinLock> Hold(Engine.Lock);
    Changes.Now.Generation = Engine.Entries.Generation();
    if (!Engine.Entries.ChangesSince(Since, Changes.Entries, Changes.Removed, nullptr, &Lineages)) {
      Changes.Full = true;
      Changes.Entries = Engine.Entries.Entries();
      Lineages = Engine.Entries.EntryLineages();
    }
  }
  Changes.Parents.resize(Lineages.size());
  for (size_t i = 0; i < Lineages.size(); ++i) Changes.Parents[i] = Lineages[i].Parent;
  Changes.ModesTold = platform::FilesHaveExecuteBit;
  // Read after the generation: every deletion up to it is among them.
  Changes.Deletions = Engine.Deleted.NotesSince(Changes.Full ? 0 : Since);
}

void SyncWithPeer(TSyncEngine& Engine, const std::string& Address, uint16_t Port,
                  TSyncStats& Stats, const std::function<void()>& OnWork) {
  Stats = TSyncStats{};
  if (Engine.FolderLost || !Engine.FolderIsThere()) {
    // An empty mount point in its place must not be filled.
    Stats.FolderLost = true;
    return;
  }
  TSyncRun(Engine, Address, Port, Stats, OnWork).Run();
}

}  // namespace pondix
