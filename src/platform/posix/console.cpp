#include "platform/console.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace pondix::platform {

namespace {

// Colours only on a terminal, and never when the user asked for none.
bool UseColour() {
  static const bool Enabled = isatty(STDOUT_FILENO) == 1 && getenv("NO_COLOR") == nullptr;
  return Enabled;
}

int CurrentAttribute = 8;

void WriteBytes(const char* Data, size_t Size) {
  while (Size > 0) {
    ssize_t Written = write(STDOUT_FILENO, Data, Size);
    if (Written < 0 && errno == EINTR) continue;
    if (Written <= 0) return;
    Data += Written;
    Size -= size_t(Written);
  }
}

// The ANSI sequence for a console attribute's foreground colour. The
// attribute's bits are blue, green, red, bright; ANSI orders red, green, blue.
std::string AnsiColour(int Attribute) {
  int Fore = Attribute & 0x0F;
  if (Fore == 7) return "\x1b[0m";  // the terminal's own normal colour
  int Ansi = ((Fore & 4) ? 1 : 0) | (Fore & 2) | ((Fore & 1) ? 4 : 0);
  int Code = (Fore & 8) ? 90 + Ansi : 30 + Ansi;
  return "\x1b[" + std::to_string(Code) + "m";
}

}  // namespace

void ConsoleInit() {
  // A reader that goes away must cost a line, not the process.
  signal(SIGPIPE, SIG_IGN);
}

bool ConsoleAvailable() {
  static const bool Available = fcntl(STDOUT_FILENO, F_GETFL) != -1;
  return Available;
}

std::string_view ConsoleLineEnd() { return "\n"; }

std::string ConsoleEncode(std::string_view Utf8) { return std::string(Utf8); }

void ConsoleSetColour(int Attribute) {
  int Next = (CurrentAttribute & 0xF0) | (Attribute & 0x0F);
  if (Next == CurrentAttribute) return;
  CurrentAttribute = Next;
  if (!UseColour()) return;
  std::string Sequence = AnsiColour(Next);
  WriteBytes(Sequence.data(), Sequence.size());
}

void ConsoleWrite(std::string_view Bytes) { WriteBytes(Bytes.data(), Bytes.size()); }

}  // namespace pondix::platform

namespace pondix::platform {

bool ConsoleIsTerminal() {
  static const bool Terminal = isatty(STDOUT_FILENO) == 1;
  return Terminal;
}

void ConsoleBeep(int /*Type*/) {
  // The terminal has one bell for every kind of beep.
  if (ConsoleIsTerminal()) WriteBytes("\a", 1);
}

}  // namespace pondix::platform
