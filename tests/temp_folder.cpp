#include "temp_folder.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "fs/scanner.h"

namespace fs = std::filesystem;

namespace pondix::testing {

namespace {

fs::path ToPath(const std::string& Utf8) {
  return fs::path(std::u8string(Utf8.begin(), Utf8.end()));
}

std::string FromPath(const fs::path& Path) {
  std::u8string Text = Path.u8string();
  return std::string(Text.begin(), Text.end());
}

}  // namespace

TTempFolder::TTempFolder() {
  static std::atomic<int> Counter{0};
  std::random_device Random;
  fs::path Base = fs::temp_directory_path() /
                  ("pondix-test-" + std::to_string(Random()) + "-" + std::to_string(++Counter));
  fs::create_directories(Base);
  Root = FromPath(Base);
}

namespace {

// True when Path is a link (wine shows a Unix link to a folder as a folder
// with the reparse attribute, which the C++ library would enter).
bool IsLink(const fs::path& Path) {
  std::error_code Ignored;
#ifdef _WIN32
  const DWORD Attributes = GetFileAttributesW(Path.c_str());
  if (Attributes != INVALID_FILE_ATTRIBUTES && (Attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return true;
#endif
  return fs::is_symlink(fs::symlink_status(Path, Ignored));
}

// Removes Path and everything below it, never through a link: a link is
// removed itself. Gives back any access a test took away on the way.
void RemoveTree(const fs::path& Path) {
  std::error_code Ignored;
  if (IsLink(Path)) {
#ifdef _WIN32
    if (!RemoveDirectoryW(Path.c_str())) DeleteFileW(Path.c_str());
#endif
    fs::remove(Path, Ignored);
    return;
  }
  if (fs::is_directory(fs::symlink_status(Path, Ignored))) {
    fs::permissions(Path, fs::perms::owner_all, fs::perm_options::add, Ignored);
    std::vector<fs::path> Items;
    for (fs::directory_iterator It(Path, Ignored); !Ignored && It != fs::directory_iterator();
         It.increment(Ignored)) {
      Items.push_back(It->path());
    }
    for (const fs::path& Item : Items) RemoveTree(Item);
  }
  fs::remove(Path, Ignored);
}

}  // namespace

TTempFolder::~TTempFolder() { RemoveTree(ToPath(Root)); }

std::string TTempFolder::operator/(std::string_view Name) const { return LocalPath(Root, Name); }

void TTempFolder::Write(std::string_view Name, std::string_view Content) const {
  fs::path Path = ToPath(*this / Name);
  fs::create_directories(Path.parent_path());
  std::ofstream Out(Path, std::ios::binary);
  Out.write(Content.data(), std::streamsize(Content.size()));
}

void TTempFolder::MakeDir(std::string_view Name) const {
  fs::create_directories(ToPath(*this / Name));
}

std::string TTempFolder::Read(std::string_view Name) const {
  std::ifstream In(ToPath(*this / Name), std::ios::binary);
  std::stringstream Content;
  Content << In.rdbuf();
  return Content.str();
}

}  // namespace pondix::testing
