#include "platform/console.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace pondix::platform {

namespace {

int Descriptor(TConsoleStream Stream) { return Stream == csError ? STDERR_FILENO : STDOUT_FILENO; }

// systemd sets JOURNAL_STREAM to "device:inode" of the journal's stream;
// children inherit it whatever their output, so the descriptor must match.
bool GoesToJournal(int Fd) {
  const char* Named = getenv("JOURNAL_STREAM");
  if (Named == nullptr) return false;
  unsigned long long Device = 0, Inode = 0;
  char After = 0;
  if (std::sscanf(Named, "%llu:%llu%c", &Device, &Inode, &After) != 2) return false;
  struct stat Info;
  if (fstat(Fd, &Info) != 0) return false;
  return static_cast<unsigned long long>(Info.st_dev) == Device &&
         static_cast<unsigned long long>(Info.st_ino) == Inode;
}

// Colours only on a terminal, and never when the user asked for none.
bool UseColour(TConsoleStream Stream) {
  static const bool NoColour = getenv("NO_COLOR") != nullptr;
  static const bool Output = isatty(STDOUT_FILENO) == 1 && !GoesToJournal(STDOUT_FILENO);
  static const bool Error = isatty(STDERR_FILENO) == 1 && !GoesToJournal(STDERR_FILENO);
  return !NoColour && (Stream == csError ? Error : Output);
}

void WriteBytes(int Fd, const char* Data, size_t Size) {
  while (Size > 0) {
    ssize_t Written = write(Fd, Data, Size);
    if (Written < 0 && errno == EINTR) continue;
    if (Written <= 0) return;
    Data += Written;
    Size -= size_t(Written);
  }
}

constexpr char AnsiNormal[] = "\x1b[0m";  // the terminal's own normal colour

// The ANSI sequence for a console attribute's foreground colour. The
// attribute's bits are blue, green, red, bright; ANSI orders red, green, blue.
std::string AnsiColour(int Attribute) {
  int Fore = Attribute & 0x0F;
  int Ansi = ((Fore & 4) ? 1 : 0) | (Fore & 2) | ((Fore & 1) ? 4 : 0);
  int Code = (Fore & 8) ? 90 + Ansi : 30 + Ansi;
  return "\x1b[" + std::to_string(Code) + "m";
}

}  // namespace

void ConsoleInit() {
  // A reader that goes away must cost a line, not the process.
  signal(SIGPIPE, SIG_IGN);
}

bool ConsoleAvailable(TConsoleStream Stream) {
  static const bool Output = fcntl(STDOUT_FILENO, F_GETFL) != -1;
  static const bool Error = fcntl(STDERR_FILENO, F_GETFL) != -1;
  return Stream == csError ? Error : Output;
}

bool ConsoleToJournal(TConsoleStream Stream) {
  static const bool Output = GoesToJournal(STDOUT_FILENO);
  static const bool Error = GoesToJournal(STDERR_FILENO);
  return Stream == csError ? Error : Output;
}

std::string_view ConsoleLineEnd() { return "\n"; }

std::string ConsoleEncode(std::string_view Utf8) { return std::string(Utf8); }

void ConsoleWriteInColour(TConsoleStream Stream, std::string_view Bytes, int Attribute) {
  if ((Attribute & 0x0F) == 7 || !UseColour(Stream)) {
    ConsoleWrite(Stream, Bytes);
    return;
  }
  // One write for colour, text and the way back: a line of another process
  // on the same terminal cannot come between them.
  std::string Whole = AnsiColour(Attribute);
  Whole.append(Bytes);
  Whole.append(AnsiNormal);
  WriteBytes(Descriptor(Stream), Whole.data(), Whole.size());
}

void ConsoleWrite(TConsoleStream Stream, std::string_view Bytes) {
  WriteBytes(Descriptor(Stream), Bytes.data(), Bytes.size());
}

}  // namespace pondix::platform

namespace pondix::platform {

bool ConsoleIsTerminal() {
  static const bool Terminal = isatty(STDOUT_FILENO) == 1;
  return Terminal;
}

void ConsoleBeep(int /*Type*/) {
  // The terminal has one bell for every kind of beep.
  if (ConsoleIsTerminal()) WriteBytes(STDOUT_FILENO, "\a", 1);
}

}  // namespace pondix::platform
