// Directory listing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pondix::platform {

struct TDirItem {
  enum TKind { diFile, diDirectory, diOther };
  std::string Name;  // UTF-8, the bare item name
  TKind Kind = diOther;
  int64_t Size = 0;
  int64_t ModifiedUnix = 0;  // last-write time, Unix seconds; 0 when unknown
  int32_t ModifiedNs = 0;    // and the nanoseconds past it, 0..999,999,999
  bool Executable = false;   // the owner may execute it (POSIX u+x); never on Windows
};

// Lists the items of Dir in the file system's own order, without "." and
// "..". Regular files are diFile, directories diDirectory; symbolic links,
// junctions, FIFOs, sockets and devices are diOther and never followed.
// Items whose names are not valid in UTF-8 are left out. False when Dir
// cannot be listed.
bool ReadDirectory(const std::string& Dir, std::vector<TDirItem>& Items);

}  // namespace pondix::platform
