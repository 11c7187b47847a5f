#include "platform/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace pondix::platform {

namespace {

// Names travel as UTF-8; a name in another encoding cannot be sent or
// compared faithfully, so the scan leaves it alone.
bool IsValidUtf8(const char* Text) {
  const unsigned char* P = reinterpret_cast<const unsigned char*>(Text);
  while (*P) {
    unsigned char C = *P;
    int More;
    uint32_t Code;
    if (C < 0x80) {
      ++P;
      continue;
    } else if ((C & 0xE0) == 0xC0) {
      More = 1, Code = C & 0x1F;
    } else if ((C & 0xF0) == 0xE0) {
      More = 2, Code = C & 0x0F;
    } else if ((C & 0xF8) == 0xF0) {
      More = 3, Code = C & 0x07;
    } else {
      return false;
    }
    ++P;
    for (int i = 0; i < More; ++i, ++P) {
      if ((*P & 0xC0) != 0x80) return false;
      Code = (Code << 6) | (*P & 0x3F);
    }
    static const uint32_t Least[] = {0, 0x80, 0x800, 0x10000};
    if (Code < Least[More] || Code > 0x10FFFF || (Code >= 0xD800 && Code <= 0xDFFF)) return false;
  }
  return true;
}

}  // namespace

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
    if (!IsValidUtf8(Name)) continue;
    struct stat Info {};
    // Never follows a link: a link is listed as something else and skipped.
    if (fstatat(Fd, Name, &Info, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished meanwhile
    TDirItem Item;
    Item.Name = Name;
    if (S_ISREG(Info.st_mode)) {
      Item.Kind = TDirItem::diFile;
      Item.Size = int64_t(Info.st_size);
      Item.ModifiedUnix = int64_t(Info.st_mtim.tv_sec);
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
