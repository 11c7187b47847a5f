#include "platform/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/utf8.h"

namespace pondix::platform {

bool ReadDirectory(const std::string& Dir, std::vector<TDirItem>& Items) {
  Items.clear();
  DIR* Handle = opendir(Dir.c_str());
  if (Handle == nullptr) return false;
  int Fd = dirfd(Handle);
  for (;;) {
    errno = 0;
    dirent* Entry = readdir(Handle);
    if (Entry == nullptr) break;
    const char* Name = Entry->d_name;
    if (strcmp(Name, ".") == 0 || strcmp(Name, "..") == 0) continue;
    if (!posix::IsValidUtf8(Name)) continue;
    struct stat Info {};
    // Never follows a link: a link is listed as something else and skipped.
    if (fstatat(Fd, Name, &Info, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished meanwhile
    TDirItem Item;
    Item.Name = Name;
    if (S_ISREG(Info.st_mode)) {
      Item.Kind = TDirItem::diFile;
      Item.Size = int64_t(Info.st_size);
      Item.ModifiedUnix = int64_t(Info.st_mtim.tv_sec);
      Item.ModifiedNs = int32_t(Info.st_mtim.tv_nsec);
      Item.Executable = (Info.st_mode & S_IXUSR) != 0;
    } else if (S_ISDIR(Info.st_mode)) {
      Item.Kind = TDirItem::diDirectory;
    }
    Items.push_back(std::move(Item));
  }
  // A read that failed part-way is no complete listing.
  bool Complete = errno == 0;
  closedir(Handle);
  if (!Complete) Items.clear();
  return Complete;
}

}  // namespace pondix::platform
