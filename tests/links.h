// Symbolic links and junctions for tests of what the program does with
// them. Each answers false where this system or user cannot make one; the
// caller then skips.
#pragma once

#include <string>

namespace pondix::testing {

// A symbolic link at Link to Target (Directory: a link to a directory).
// Windows needs a privilege or developer mode. Wine makes none itself; there
// a link is made from the Unix side, and only one to a directory shows as a
// link (wine follows one to a file).
bool MakeLink(const std::string& Target, const std::string& Link, bool Directory);

// A link to the directory Target at the new directory Link: a junction
// (mount point) on Windows, which any user may make; a symbolic link
// elsewhere.
bool MakeJunction(const std::string& Target, const std::string& Link);

// Under wine, a free drive letter whose root is the directory Dir, for as
// long as this object lives; elsewhere none is made.
class TWineDrive {
 public:
  explicit TWineDrive(const std::string& Dir);
  ~TWineDrive();
  TWineDrive(const TWineDrive&) = delete;
  TWineDrive& operator=(const TWineDrive&) = delete;
  // The drive's root ("Y:\\"), or "" when none was made.
  const std::string& RootPath() const { return Root; }

 private:
  std::string Root;
  std::string DeviceLink;  // the Unix path of the drive's link
};

}  // namespace pondix::testing
