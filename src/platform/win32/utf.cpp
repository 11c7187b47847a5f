#include "platform/win32/utf.h"

#include <windows.h>

#include <climits>

namespace pondix::platform::win32 {

bool ToWide(std::string_view Utf8, std::wstring& Wide) {
  Wide.clear();
  if (Utf8.empty()) return true;
  if (Utf8.size() > INT_MAX) return false;
  const int InSize = int(Utf8.size());
  int Size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, Utf8.data(), InSize, nullptr, 0);
  if (Size <= 0) return false;
  Wide.resize(size_t(Size));
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, Utf8.data(), InSize, Wide.data(), Size) !=
      Size) {
    Wide.clear();
    return false;
  }
  return true;
}

namespace {

bool Narrow(std::wstring_view Wide, DWORD Flags, std::string& Utf8) {
  Utf8.clear();
  if (Wide.empty()) return true;
  if (Wide.size() > INT_MAX) return false;
  const int InSize = int(Wide.size());
  int Size = WideCharToMultiByte(CP_UTF8, Flags, Wide.data(), InSize, nullptr, 0, nullptr, nullptr);
  if (Size <= 0) return false;
  Utf8.resize(size_t(Size));
  if (WideCharToMultiByte(CP_UTF8, Flags, Wide.data(), InSize, Utf8.data(), Size, nullptr,
                          nullptr) != Size) {
    Utf8.clear();
    return false;
  }
  return true;
}

bool IsAsciiLetter(wchar_t C) { return (C >= L'A' && C <= L'Z') || (C >= L'a' && C <= L'z'); }

}  // namespace

bool ToUtf8(std::wstring_view Wide, std::string& Utf8) {
  return Narrow(Wide, WC_ERR_INVALID_CHARS, Utf8);
}

std::string ToUtf8Lossy(std::wstring_view Wide) {
  std::string Utf8;
  Narrow(Wide, 0, Utf8);
  return Utf8;
}

std::wstring FullPathName(const std::wstring& Path) {
  std::wstring Full(MAX_PATH, L'\0');
  for (;;) {
    DWORD Size = GetFullPathNameW(Path.c_str(), DWORD(Full.size()), Full.data(), nullptr);
    if (Size == 0) return {};
    if (Size < Full.size()) {
      Full.resize(Size);
      return Full;
    }
    Full.resize(Size);  // too small: Size counts the terminator
  }
}

std::wstring ModuleFileName() {
  std::wstring Buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD Size = GetModuleFileNameW(nullptr, Buffer.data(), DWORD(Buffer.size()));
    if (Size == 0) return {};
    // A full buffer means the name was cut short.
    if (Size < Buffer.size()) {
      Buffer.resize(Size);
      return Buffer;
    }
    Buffer.resize(Buffer.size() * 2);
  }
}

std::wstring LongPath(std::wstring Path) {
  // 248: the plain form's limit for a directory (MAX_PATH less room for an 8.3 name).
  if (Path.size() < MAX_PATH - 12 || Path.starts_with(L"\\\\?\\") ||
      Path.starts_with(L"\\\\.\\")) {
    return Path;
  }
  // The prefixed form skips normalisation, so normalise first: "/" to "\",
  // "." and ".." components, trailing dots and blanks.
  std::wstring Full = FullPathName(Path);
  if (Full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + Full.substr(2);
  if (Full.size() >= 3 && IsAsciiLetter(Full[0]) && Full[1] == L':' && Full[2] == L'\\') {
    return L"\\\\?\\" + Full;
  }
  return Path;
}

std::wstring WidePath(std::string_view Path) {
  std::wstring Wide;
  if (!ToWide(Path, Wide)) return {};
  return LongPath(std::move(Wide));
}

}  // namespace pondix::platform::win32
