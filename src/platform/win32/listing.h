// What a directory listing says about links and empty folders. Private to
// src/platform/win32.
#pragma once

#include <windows.h>

#include <string>

namespace pondix::platform::win32 {

// WSL's symbolic links; not every SDK names the tag.
constexpr DWORD ReparseTagLxSymlink = 0xA000001D;

// True when an item with these attributes and reparse tag leads somewhere
// else: a symbolic link, a junction or a mount point. Other reparse points
// (cloud placeholders, deduplicated files) hold their own content and are
// ordinary files and directories. A reparse point without a tag (wine shows
// a Unix link so) counts as a link: no real one has tag 0.
inline bool IsLinkItem(DWORD Attributes, DWORD ReparseTag) {
  if (!(Attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  return ReparseTag == IO_REPARSE_TAG_SYMLINK || ReparseTag == IO_REPARSE_TAG_MOUNT_POINT ||
         ReparseTag == ReparseTagLxSymlink || ReparseTag == 0;
}

// True when FindFirstFileExW on Pattern ("<dir>\*", as passed to it) failed
// with Error only because the directory is empty. A drive's root has no "."
// or "..", so an empty one (E:\) finds nothing at all; a missing directory
// fails the same way on some systems, hence the look at the directory.
inline bool EmptyListing(DWORD Error, const std::wstring& Pattern) {
  if (Error != ERROR_FILE_NOT_FOUND || Pattern.empty()) return false;
  const std::wstring Dir = Pattern.substr(0, Pattern.size() - 1);  // keeps the '\'
  const DWORD Attributes = GetFileAttributesW(Dir.c_str());
  return Attributes != INVALID_FILE_ATTRIBUTES && (Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace pondix::platform::win32
