// Directory change notices with inotify. inotify watches one directory at a
// time, so every directory of the tree gets its own watch, and directories
// that appear later get theirs as their creation is read.
#include "platform/dir_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <unordered_map>

#include "platform/clock.h"
#include "platform/posix/utf8.h"

namespace pondix::platform {

namespace {

// A file being written is reported once, when it is closed (IN_CLOSE_WRITE),
// not for every write. IN_MODIFY is watched only because a change of the
// last-write time alone (touch -m) comes as IN_MODIFY, not IN_ATTRIB.
constexpr uint32_t WatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                               IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_ONLYDIR |
                               IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// A write sets the last-write and change times to the same instant; a time
// set by hand leaves them apart. (A time set to the present looks like a
// write and is seen once something closes the file after writing.)
bool WriteTimeSetByHand(const std::string& Path) {
  struct stat Info {};
  if (fstatat(AT_FDCWD, Path.c_str(), &Info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISREG(Info.st_mode) && (Info.st_mtim.tv_sec != Info.st_ctim.tv_sec ||
                                   Info.st_mtim.tv_nsec != Info.st_ctim.tv_nsec);
}

constexpr size_t ReadBufferSize = 64 * 1024;
constexpr int QuietPauseMs = 50;

class TInotifyWatch final : public TDirectoryWatch {
 public:
  TInotifyWatch(std::string Root, std::vector<std::string> Unwatched, std::string SkippedSuffix,
                TDirectoryTest SkipDirectory, int Notify, int Wake)
      : Root(std::move(Root)),
        Unwatched(std::move(Unwatched)),
        SkippedSuffix(std::move(SkippedSuffix)),
        SkipDirectory(std::move(SkipDirectory)),
        Notify(Notify),
        Wake(Wake) {}

  ~TInotifyWatch() override {
    close(Notify);
    close(Wake);
  }

  // Watches the root and every directory below it, reporting nothing.
  bool Start() {
    int Wd = inotify_add_watch(Notify, Root.c_str(), WatchMask & ~IN_DONT_FOLLOW);
    if (Wd < 0) return false;
    RootWatch = Wd;
    DirOfWatch[Wd] = std::string();
    WatchOfDir[std::string()] = Wd;
    AddTree(std::string(), nullptr);
    return true;
  }

  TWaitResult Wait(int TimeoutMs, std::vector<TDirChange>& Changes) override {
    const size_t Before = Changes.size();
    const int64_t Deadline = TickMs() + TimeoutMs;
    for (;;) {
      if (Closed.load()) return wrClosed;
      if (Broken) return wrFailed;
      int Left = int(std::max<int64_t>(0, Deadline - TickMs()));
      pollfd Fds[2] = {{Notify, POLLIN, 0}, {Wake, POLLIN, 0}};
      int Ready = poll(Fds, 2, Left);
      if (Ready < 0 && errno != EINTR) return wrFailed;
      if (Closed.load()) return wrClosed;
      if (Ready > 0 && (Fds[0].revents & POLLIN)) {
        if (!ReadEvents(Changes)) return wrFailed;
        // Only events that report nothing (a file created, still open):
        // wait on for the rest of the slice.
        if (Changes.size() > Before) return wrChanges;
        if (Broken) return wrFailed;
        // A file being written sends a notice for every write: pausing lets
        // the kernel merge them, instead of this thread waking (and looking
        // at the file) once per write while it competes with the writer.
        SleepMs(uint32_t(std::min(Left, QuietPauseMs)));
      } else if (Ready > 0 && (Fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))) {
        return wrFailed;
      }
      if (TickMs() >= Deadline) return wrTimeout;
    }
  }

  void Close() override {
    Closed.store(true);
    uint64_t One = 1;
    // A full counter already wakes the poll; nothing to do on failure.
    [[maybe_unused]] ssize_t Written = write(Wake, &One, sizeof(One));
  }

  bool Incomplete() const override { return OutOfWatches.load(); }

 private:
  std::string FullPath(const std::string& Rel) const {
    if (Rel.empty()) return Root;
    return Root.back() == '/' ? Root + Rel : Root + "/" + Rel;
  }

  static std::string Join(const std::string& Dir, std::string_view Name) {
    return Dir.empty() ? std::string(Name) : Dir + "/" + std::string(Name);
  }

  // Reads every event queued now. False when the inotify descriptor failed.
  bool ReadEvents(std::vector<TDirChange>& Changes) {
    alignas(inotify_event) char Buffer[ReadBufferSize];
    for (;;) {
      ssize_t Length = read(Notify, Buffer, sizeof(Buffer));
      if (Length < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      if (Length == 0) return false;
      LastModifyChecked.clear();
      for (ssize_t At = 0; At < Length;) {
        const auto* Event = reinterpret_cast<const inotify_event*>(Buffer + At);
        Handle(*Event, Changes);
        At += ssize_t(sizeof(inotify_event) + Event->len);
      }
    }
  }

  void Handle(const inotify_event& Event, std::vector<TDirChange>& Changes) {
    if (Event.mask & IN_Q_OVERFLOW) {
      if (Changes.empty() || Changes.back().Action != TDirChange::dcOverflow)
        Changes.push_back({TDirChange::dcOverflow, std::string()});
      return;
    }
    auto Found = DirOfWatch.find(Event.wd);
    if (Found == DirOfWatch.end()) return;  // a watch dropped a moment ago
    if (Event.mask & IN_IGNORED) {
      // The directory is gone (deleted, or its file system unmounted).
      if (Event.wd == RootWatch) Broken = true;
      auto Dir = WatchOfDir.find(Found->second);
      if (Dir != WatchOfDir.end() && Dir->second == Event.wd) WatchOfDir.erase(Dir);
      DirOfWatch.erase(Found);
      return;
    }
    // Events on a watched directory itself are also reported by its parent.
    if (Event.len == 0) return;
    std::string_view Name(Event.name, strnlen(Event.name, Event.len));
    if (Name.empty() || !posix::IsValidUtf8(Name) || IsSkipped(Name)) return;
    const std::string Rel = Join(Found->second, Name);

    if (Event.mask & IN_ISDIR) {
      if (Event.mask & (IN_CREATE | IN_MOVED_TO)) {
        Changes.push_back(
            {(Event.mask & IN_CREATE) ? TDirChange::dcAdded : TDirChange::dcRenamedNew, Rel});
        // Files made in it before its watch existed are found by the scan.
        if (!IsUnwatched(Rel)) AddTree(Rel, &Changes);
      } else if (Event.mask & (IN_DELETE | IN_MOVED_FROM)) {
        Changes.push_back(
            {(Event.mask & IN_DELETE) ? TDirChange::dcRemoved : TDirChange::dcRenamedOld, Rel});
        // A directory moved within the tree is watched anew at its new place
        // when its IN_MOVED_TO is read; the old watches would name old paths.
        DropTree(Rel);
      }
      return;
    }
    if (Event.mask & IN_CREATE) {
      // A new regular file is reported when closed after writing; what
      // appears without being written (a hard link, a symbolic link) now.
      struct stat Info {};
      if (fstatat(AT_FDCWD, FullPath(Rel).c_str(), &Info, AT_SYMLINK_NOFOLLOW) != 0) return;
      if (S_ISREG(Info.st_mode) && Info.st_nlink <= 1) return;
      Changes.push_back({TDirChange::dcAdded, Rel});
    } else if (Event.mask & (IN_CLOSE_WRITE | IN_ATTRIB)) {
      Changes.push_back({TDirChange::dcModified, Rel});
    } else if (Event.mask & IN_MODIFY) {
      // Looked at once per name and read, however many writes it merged.
      if (Rel == LastModifyChecked) return;
      LastModifyChecked = Rel;
      if (WriteTimeSetByHand(FullPath(Rel))) Changes.push_back({TDirChange::dcModified, Rel});
    } else if (Event.mask & IN_DELETE) {
      Changes.push_back({TDirChange::dcRemoved, Rel});
    } else if (Event.mask & IN_MOVED_FROM) {
      Changes.push_back({TDirChange::dcRenamedOld, Rel});
    } else if (Event.mask & IN_MOVED_TO) {
      Changes.push_back({TDirChange::dcRenamedNew, Rel});
    }
  }

  // Watches the directory Rel (already watched when it is the root) and
  // every directory below it. With Changes, what they hold is reported as
  // added: the watch is made before the listing, so nothing created
  // meanwhile is missed (it may be reported twice).
  void AddTree(const std::string& Top, std::vector<TDirChange>* Changes) {
    std::vector<std::string> Pending{Top};
    while (!Pending.empty()) {
      std::string Dir = std::move(Pending.back());
      Pending.pop_back();
      if (!Dir.empty() && !AddWatch(Dir)) continue;
      int Fd = open(FullPath(Dir).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (Fd < 0) continue;
      DIR* Listing = fdopendir(Fd);
      if (Listing == nullptr) {
        close(Fd);
        continue;
      }
      while (dirent* Entry = readdir(Listing)) {
        const char* Name = Entry->d_name;
        if (strcmp(Name, ".") == 0 || strcmp(Name, "..") == 0 || !posix::IsValidUtf8(Name) ||
            IsSkipped(Name))
          continue;
        unsigned char Type = Entry->d_type;
        if (Type == DT_UNKNOWN) {
          struct stat Info {};
          if (fstatat(Fd, Name, &Info, AT_SYMLINK_NOFOLLOW) != 0) continue;
          Type = S_ISDIR(Info.st_mode) ? DT_DIR : S_ISREG(Info.st_mode) ? DT_REG : DT_LNK;
        }
        if (Type != DT_DIR && Type != DT_REG) continue;  // links are never followed
        std::string Rel = Join(Dir, Name);
        if (Changes) Changes->push_back({TDirChange::dcAdded, Rel});
        if (Type == DT_DIR && !IsUnwatched(Rel)) Pending.push_back(std::move(Rel));
      }
      closedir(Listing);
    }
  }

  bool AddWatch(const std::string& Dir) {
    int Wd = inotify_add_watch(Notify, FullPath(Dir).c_str(), WatchMask);
    if (Wd < 0) {
      // The system's limit of watches: changes there go unseen.
      if (errno == ENOSPC) OutOfWatches.store(true);
      return false;
    }
    // The same directory may still be known under an old name when its move
    // was lost in an overflow.
    auto Known = DirOfWatch.find(Wd);
    if (Known != DirOfWatch.end()) WatchOfDir.erase(Known->second);
    DirOfWatch[Wd] = Dir;
    WatchOfDir[Dir] = Wd;
    return true;
  }

  // Forgets the watches of Dir and of every directory below it.
  void DropTree(const std::string& Dir) {
    auto Drop = [this](std::map<std::string, int>::iterator It) {
      inotify_rm_watch(Notify, It->second);
      DirOfWatch.erase(It->second);
      return WatchOfDir.erase(It);
    };
    auto Exact = WatchOfDir.find(Dir);
    if (Exact != WatchOfDir.end()) Drop(Exact);
    // Not one range from Dir: "a b" sorts between "a" and "a/".
    const std::string Prefix = Dir + "/";
    for (auto It = WatchOfDir.lower_bound(Prefix);
         It != WatchOfDir.end() && It->first.compare(0, Prefix.size(), Prefix) == 0;) {
      It = Drop(It);
    }
  }

  static bool SameLetters(std::string_view A, std::string_view B) {
    auto Fold = [](char C) { return C >= 'A' && C <= 'Z' ? char(C + 32) : C; };
    if (A.size() != B.size()) return false;
    for (size_t i = 0; i < A.size(); ++i) {
      if (Fold(A[i]) != Fold(B[i])) return false;
    }
    return true;
  }

  // One of the directories Unwatched directly in the root, or one the
  // caller passes over.
  bool IsUnwatched(const std::string& Rel) const {
    for (const std::string& Name : Unwatched) {
      if (SameLetters(Rel, Name)) return true;
    }
    return SkipDirectory && SkipDirectory(Rel);
  }

  // The caller's own temporary files: never looked at, never reported.
  bool IsSkipped(std::string_view Leaf) const {
    return !SkippedSuffix.empty() && Leaf.size() >= SkippedSuffix.size() &&
           SameLetters(Leaf.substr(Leaf.size() - SkippedSuffix.size()), SkippedSuffix);
  }

  const std::string Root;
  const std::vector<std::string> Unwatched;
  const std::string SkippedSuffix;
  const TDirectoryTest SkipDirectory;
  std::string LastModifyChecked;  // the last name an IN_MODIFY was looked at for, in one read
  const int Notify;  // the inotify descriptor, non-blocking
  const int Wake;    // eventfd that Close writes to wake a poll
  std::atomic<bool> Closed{false};
  std::atomic<bool> OutOfWatches{false};

  // Used only by the thread that calls Wait (and Open before it).
  int RootWatch = -1;
  bool Broken = false;
  std::unordered_map<int, std::string> DirOfWatch;  // watch -> relative dir ("" = root)
  std::map<std::string, int> WatchOfDir;            // ordered for subtree ranges
};

}  // namespace

std::unique_ptr<TDirectoryWatch> TDirectoryWatch::Open(const std::string& Root,
                                                       std::vector<std::string> Unwatched,
                                                       std::string SkippedSuffix,
                                                       TDirectoryTest SkipDirectory) {
  if (Root.empty()) return nullptr;
  int Notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (Notify < 0) return nullptr;
  int Wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (Wake < 0) {
    close(Notify);
    return nullptr;
  }
  auto Watch = std::make_unique<TInotifyWatch>(Root, std::move(Unwatched),
                                               std::move(SkippedSuffix),
                                               std::move(SkipDirectory), Notify, Wake);
  if (!Watch->Start()) return nullptr;
  return Watch;
}

}  // namespace pondix::platform
