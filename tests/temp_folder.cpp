#include "temp_folder.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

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

TTempFolder::~TTempFolder() {
  std::error_code Ignored;
  // Give back any access a test took away, so everything can be removed.
  for (auto It = fs::recursive_directory_iterator(ToPath(Root), fs::directory_options::skip_permission_denied, Ignored);
       It != fs::recursive_directory_iterator(); It.increment(Ignored)) {
    if (It->is_directory(Ignored) && !It->is_symlink(Ignored))
      fs::permissions(It->path(), fs::perms::owner_all, fs::perm_options::add, Ignored);
  }
  fs::remove_all(ToPath(Root), Ignored);
}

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
