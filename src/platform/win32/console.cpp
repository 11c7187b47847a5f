#include "platform/console.h"

#include <windows.h>

#include <climits>

#include "platform/win32/utf.h"

namespace pondix::platform {

namespace {

constexpr UINT Utf8CodePage = 65001;

// Looked up once: the writer never re-reads the handles or the code page.
HANDLE OutputHandle() {
  static const HANDLE Handle = GetStdHandle(STD_OUTPUT_HANDLE);
  return Handle;
}

HANDLE ErrorHandle() {
  static const HANDLE Handle = GetStdHandle(STD_ERROR_HANDLE);
  return Handle;
}

HANDLE HandleOf(TConsoleStream Stream) {
  return Stream == csError ? ErrorHandle() : OutputHandle();
}

bool Usable(HANDLE Handle) { return Handle != nullptr && Handle != INVALID_HANDLE_VALUE; }

UINT OutputCodePage() {
  static const UINT CodePage = GetConsoleOutputCP();
  return CodePage;
}

// What we last asked for per stream, not what the console reports: a
// redirected output has no attribute to read.
int CurrentAttribute[2] = {8, 8};

void SetColour(TConsoleStream Stream, int Attribute) {
  int& Current = CurrentAttribute[Stream == csError ? 1 : 0];
  const int Wanted = (Current & 0xF0) | (Attribute & 0x0F);
  if (Wanted == Current) return;
  Current = Wanted;
  // Fails when the output is not a console; that is fine.
  if (Usable(HandleOf(Stream))) SetConsoleTextAttribute(HandleOf(Stream), WORD(Wanted));
}

}  // namespace

void ConsoleInit() { SetConsoleOutputCP(Utf8CodePage); }

bool ConsoleAvailable(TConsoleStream Stream) { return Usable(HandleOf(Stream)); }

bool ConsoleToJournal(TConsoleStream) { return false; }

std::string_view ConsoleLineEnd() { return "\r\n"; }

std::string ConsoleEncode(std::string_view Utf8) {
  bool Ascii = true;
  for (char C : Utf8) {
    if (static_cast<unsigned char>(C) >= 0x80) {
      Ascii = false;
      break;
    }
  }
  const UINT CodePage = Ascii ? Utf8CodePage : OutputCodePage();
  // Code page 0: no console at all (output to a file or pipe), so the
  // program's own UTF-8 is the best form.
  if (CodePage == Utf8CodePage || CodePage == 0) return std::string(Utf8);

  std::wstring Wide;
  if (!win32::ToWide(Utf8, Wide) || Wide.size() > INT_MAX) return std::string(Utf8);
  const int WideSize = int(Wide.size());
  // No flags and no default character: some code pages accept nothing else.
  int Size = WideCharToMultiByte(CodePage, 0, Wide.data(), WideSize, nullptr, 0, nullptr, nullptr);
  if (Size <= 0) return std::string(Utf8);
  std::string Encoded(size_t(Size), '\0');
  if (WideCharToMultiByte(CodePage, 0, Wide.data(), WideSize, Encoded.data(), Size, nullptr,
                          nullptr) != Size) {
    return std::string(Utf8);
  }
  return Encoded;
}

void ConsoleWriteInColour(TConsoleStream Stream, std::string_view Bytes, int Attribute) {
  SetColour(Stream, Attribute);
  ConsoleWrite(Stream, Bytes);
  SetColour(Stream, 7);
}

void ConsoleWrite(TConsoleStream Stream, std::string_view Bytes) {
  const HANDLE Handle = HandleOf(Stream);
  if (!Usable(Handle)) return;
  const char* Data = Bytes.data();
  size_t Left = Bytes.size();
  while (Left > 0) {
    const DWORD Chunk = Left > (1u << 30) ? DWORD(1u << 30) : DWORD(Left);
    DWORD Written = 0;
    if (!WriteFile(Handle, Data, Chunk, &Written, nullptr) || Written == 0) return;
    Data += Written;
    Left -= Written;
  }
}

}  // namespace pondix::platform

namespace pondix::platform {

bool ConsoleIsTerminal() {
  DWORD Mode = 0;
  static const bool Terminal = Usable(OutputHandle()) && GetConsoleMode(OutputHandle(), &Mode) != 0;
  return Terminal;
}

void ConsoleBeep(int Type) { MessageBeep(UINT(Type)); }

}  // namespace pondix::platform
