// UTF-8 <-> UTF-16 at the Win32 seam. Private to src/platform/win32.
#pragma once

#include <string>
#include <string_view>

namespace pondix::platform::win32 {

// False (and Wide empty) when Utf8 is not valid UTF-8.
bool ToWide(std::string_view Utf8, std::wstring& Wide);

// False (and Utf8 empty) when Wide holds an unpaired surrogate.
bool ToUtf8(std::wstring_view Wide, std::string& Utf8);

// For texts the system hands us (environment, command line, directories):
// an unpaired surrogate becomes U+FFFD rather than losing the whole text.
std::string ToUtf8Lossy(std::wstring_view Wide);

// GetFullPathNameW; empty on failure.
std::wstring FullPathName(const std::wstring& Path);

// The running executable's full path (GetModuleFileNameW); empty on failure.
std::wstring ModuleFileName();

// Path ready for the wide file API. A path too long for the plain form gets
// the "\\?\" prefix (after the same normalisation the plain form would get).
std::wstring LongPath(std::wstring Path);

// ToWide + LongPath. Empty when Path is not valid UTF-8: every file API
// fails on an empty path, so a bad name never reaches a different file.
std::wstring WidePath(std::string_view Path);

}  // namespace pondix::platform::win32
