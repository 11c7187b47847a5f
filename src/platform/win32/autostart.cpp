#include "platform/autostart.h"

#include <windows.h>

#include "platform/win32/utf.h"

namespace pondix::platform {

namespace {

// The user's own Run key: read at login, writable without administrator rights.
const wchar_t* const RunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::string ErrorText(LSTATUS Status) {
  return "the Run key cannot be changed (error " + std::to_string(long(Status)) + ")";
}

}  // namespace

bool AutostartSupported() { return true; }

bool AddAutostart(const std::string& Name, const std::string& Command, std::string& Error) {
  std::wstring WideName, WideCommand;
  if (!win32::ToWide(Name, WideName) || !win32::ToWide(Command, WideCommand)) {
    Error = "the command is not valid UTF-8";
    return false;
  }
  HKEY Key = nullptr;
  LSTATUS Status = RegCreateKeyExW(HKEY_CURRENT_USER, RunKey, 0, nullptr, 0, KEY_SET_VALUE,
                                   nullptr, &Key, nullptr);
  if (Status != ERROR_SUCCESS) {
    Error = ErrorText(Status);
    return false;
  }
  Status = RegSetValueExW(Key, WideName.c_str(), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(WideCommand.c_str()),
                          DWORD((WideCommand.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(Key);
  if (Status != ERROR_SUCCESS) {
    Error = ErrorText(Status);
    return false;
  }
  return true;
}

bool RemoveAutostart(const std::string& Name, std::string& Error) {
  std::wstring WideName;
  if (!win32::ToWide(Name, WideName)) {
    Error = "the name is not valid UTF-8";
    return false;
  }
  const LSTATUS Status = RegDeleteKeyValueW(HKEY_CURRENT_USER, RunKey, WideName.c_str());
  if (Status == ERROR_SUCCESS || Status == ERROR_FILE_NOT_FOUND) return true;
  Error = ErrorText(Status);
  return false;
}

std::string AutostartCommand(const std::string& Name) {
  std::wstring WideName;
  if (!win32::ToWide(Name, WideName)) return {};
  DWORD Size = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, RunKey, WideName.c_str(), RRF_RT_REG_SZ, nullptr, nullptr,
                   &Size) != ERROR_SUCCESS)
    return {};
  std::wstring Value(Size / sizeof(wchar_t) + 1, L'\0');
  if (RegGetValueW(HKEY_CURRENT_USER, RunKey, WideName.c_str(), RRF_RT_REG_SZ, nullptr,
                   Value.data(), &Size) != ERROR_SUCCESS)
    return {};
  Value.resize(wcsnlen(Value.c_str(), Value.size()));
  std::string Text;
  return win32::ToUtf8(Value, Text) ? Text : std::string();
}

}  // namespace pondix::platform
