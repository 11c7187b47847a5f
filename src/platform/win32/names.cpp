#include "platform/names.h"

#include <windows.h>

#include <cctype>
#include <string>

#include "platform/win32/utf.h"

namespace pondix::platform {

namespace {

// Device names stay devices whatever extension follows and whatever trailing
// dots or blanks Windows strips.
bool IsReservedDeviceName(std::string_view Component) {
  std::string Stem(Component.substr(0, Component.find('.')));
  while (!Stem.empty() && (Stem.back() == ' ' || Stem.back() == '.')) Stem.pop_back();
  for (char& C : Stem) C = char(std::toupper(static_cast<unsigned char>(C)));
  if (Stem == "CON" || Stem == "PRN" || Stem == "AUX" || Stem == "NUL") return true;
  if (Stem.size() == 4 && (Stem.compare(0, 3, "COM") == 0 || Stem.compare(0, 3, "LPT") == 0))
    return Stem[3] >= '1' && Stem[3] <= '9';
  return false;
}

}  // namespace

bool IsAllowedNameComponent(std::string_view Component) {
  if (Component.empty() || Component == "." || Component == "..") return false;
  for (char C : Component) {
    if (static_cast<unsigned char>(C) < 0x20) return false;
    if (std::string_view("/\\:<>\"|?*").find(C) != std::string_view::npos) return false;
  }
  // The system strips these from a name's end: "a.txt." and "a.txt " are a.txt.
  if (Component.back() == '.' || Component.back() == ' ') return false;
  return !IsReservedDeviceName(Component);
}

bool FoldsLetterCase(const std::string&) { return true; }

std::string FoldLetterCase(std::string_view Name) {
  std::string Folded(Name);
  bool Ascii = true;
  for (char& C : Folded) {
    if (static_cast<unsigned char>(C) >= 0x80) Ascii = false;
    if (C >= 'a' && C <= 'z') C = char(C - 32);
  }
  std::wstring Wide;
  if (Ascii || !win32::ToWide(Name, Wide) || Wide.empty()) return Folded;
  // Simple upper case, one UTF-16 unit for one, as the file system's table.
  std::wstring Upper(Wide.size(), L'\0');
  const int Length = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, Wide.data(),
                                   int(Wide.size()), Upper.data(), int(Upper.size()), nullptr,
                                   nullptr, 0);
  std::string Utf8;
  if (Length != int(Wide.size()) || !win32::ToUtf8(Upper, Utf8)) return Folded;
  return Utf8;
}

}  // namespace pondix::platform
