// A temporary folder for a test, removed with everything in it at the end.
#pragma once

#include <string>
#include <string_view>

namespace pondix::testing {

class TTempFolder {
 public:
  TTempFolder();
  ~TTempFolder();
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;

  const std::string& Path() const { return Root; }
  // The local path of a '/'-separated name inside the folder.
  std::string operator/(std::string_view Name) const;
  // Writes a file (and its parent folders) with the given content.
  void Write(std::string_view Name, std::string_view Content) const;
  void MakeDir(std::string_view Name) const;
  std::string Read(std::string_view Name) const;

 private:
  std::string Root;
};

}  // namespace pondix::testing
