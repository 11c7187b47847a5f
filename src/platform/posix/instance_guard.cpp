#include "platform/instance_guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace pondix::platform {

namespace {

// The user's runtime directory; without one, a folder of the user's own in
// /tmp, taken only when it is really theirs (not a link, nobody else may
// write in it), so that another user cannot hold or fake the guard.
std::string GuardDirectory() {
  const char* Runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat Info;
  if (Runtime && Runtime[0] == '/' && stat(Runtime, &Info) == 0 && S_ISDIR(Info.st_mode) &&
      Info.st_uid == geteuid())
    return Runtime;
  const std::string Own = "/tmp/pondix-" + std::to_string(geteuid());
  if (mkdir(Own.c_str(), 0700) != 0 && errno != EEXIST) return {};
  if (lstat(Own.c_str(), &Info) != 0 || !S_ISDIR(Info.st_mode) || Info.st_uid != geteuid() ||
      (Info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return {};
  return Own;
}

int64_t HolderOf(int File) {
  // The holder writes its id right after it takes the lock: a moment to
  // wait when we came in between.
  for (int Try = 0; Try < 50; ++Try) {
    char Text[32] = {};
    const ssize_t Count = pread(File, Text, sizeof(Text) - 1, 0);
    if (Count > 0 && Text[Count - 1] == '\n') return std::strtoll(Text, nullptr, 10);
    usleep(10000);
  }
  return 0;
}

}  // namespace

// An advisory lock on a file named after the folder's device and inode: the
// kernel drops it when the process ends, and the file says who holds it.
struct TInstanceGuard::TImpl {
  int File = -1;
  ~TImpl() {
    if (File >= 0) close(File);
  }
};

std::unique_ptr<TInstanceGuard> TInstanceGuard::Acquire(const std::string& Folder,
                                                        TResult& Result, int64_t& Holder) {
  Result = igUnavailable;
  Holder = 0;
  struct stat Info;
  if (stat(Folder.c_str(), &Info) != 0) return nullptr;
  const std::string Directory = GuardDirectory();
  if (Directory.empty()) return nullptr;
  char Name[80];
  std::snprintf(Name, sizeof(Name), "/pondix-%llx-%llx.lock",
                static_cast<unsigned long long>(Info.st_dev),
                static_cast<unsigned long long>(Info.st_ino));
  auto Impl = std::make_unique<TImpl>();
  Impl->File = open((Directory + Name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (Impl->File < 0) return nullptr;
  if (flock(Impl->File, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return nullptr;
    Result = igAlreadyHeld;
    Holder = HolderOf(Impl->File);
    return nullptr;
  }
  const std::string Id = std::to_string(getpid()) + "\n";
  if (ftruncate(Impl->File, 0) != 0 ||
      pwrite(Impl->File, Id.data(), Id.size(), 0) != ssize_t(Id.size())) {
    // Held all the same; a second copy just cannot name us.
  }
  Result = igAcquired;
  std::unique_ptr<TInstanceGuard> Guard(new TInstanceGuard());
  Guard->Impl = std::move(Impl);
  return Guard;
}

TInstanceGuard::~TInstanceGuard() = default;

}  // namespace pondix::platform
