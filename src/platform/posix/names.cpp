#include "platform/names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pondix::platform {

bool IsAllowedNameComponent(std::string_view Component) {
  if (Component.empty() || Component == "." || Component == "..") return false;
  return Component.find('/') == std::string_view::npos &&
         Component.find('\0') == std::string_view::npos;
}

bool FoldsLetterCase(const std::string& Folder) {
  // A directory of our own kind (excluded from lists and reports), looked
  // at once more in the other case: the same one only where case folds.
  const int Dir = open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Dir < 0) return false;
  const std::string Probe = ".pondix-case-" + std::to_string(getpid()) + ".pondixtmp";
  std::string Other = Probe;
  for (char& C : Other) {
    if (C >= 'a' && C <= 'z') C = char(C - 32);
  }
  bool Folds = false;
  if (mkdirat(Dir, Probe.c_str(), 0700) == 0) {
    struct stat Made, Seen;
    Folds = fstatat(Dir, Probe.c_str(), &Made, AT_SYMLINK_NOFOLLOW) == 0 &&
            fstatat(Dir, Other.c_str(), &Seen, AT_SYMLINK_NOFOLLOW) == 0 &&
            Made.st_dev == Seen.st_dev && Made.st_ino == Seen.st_ino;
    unlinkat(Dir, Probe.c_str(), AT_REMOVEDIR);
  }
  close(Dir);
  return Folds;
}

std::string FoldLetterCase(std::string_view Name) {
  std::string Folded(Name);
  for (char& C : Folded) {
    if (C >= 'A' && C <= 'Z') C = char(C + 32);
  }
  return Folded;
}

}  // namespace pondix::platform
