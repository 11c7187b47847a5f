#include "platform/command_line.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/win32/utf.h"

namespace pondix::platform {

// The C runtime's argv is in the ANSI code page and loses what it cannot
// show; the wide command line keeps every character.
TCommandLine TCommandLine::FromProcess(int, char**) {
  std::vector<std::string> Words;
  int Count = 0;
  if (LPWSTR* Args = CommandLineToArgvW(GetCommandLineW(), &Count)) {
    for (int i = 1; i < Count; ++i) Words.push_back(win32::ToUtf8Lossy(Args[i]));
    LocalFree(Args);
  }
  return TCommandLine(std::move(Words), NativeSwitchPrefixes());
}

std::string_view TCommandLine::NativeSwitchPrefixes() { return "-/"; }

}  // namespace pondix::platform
