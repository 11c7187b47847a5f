// The raw console: where the program's bytes go and how a colour is set.
// The caller (core/captions) serialises every call under its console lock;
// nothing here is thread safe on its own.
#pragma once

#include <string>
#include <string_view>

namespace pondix::platform {

// Prepares the console for UTF-8 output (the Windows output code page).
// Called once by the entry point before anything is written.
void ConsoleInit();

// Where text goes: the standard output, or the standard error (errors and
// warnings).
enum TConsoleStream { csOutput, csError };

// True when the process has Stream to write to.
bool ConsoleAvailable(TConsoleStream Stream = csOutput);

// True when Stream goes to the system's journal (systemd names the journal's
// stream in JOURNAL_STREAM; a variable inherited by a process whose output
// goes elsewhere does not count). Lines there carry their priority and no
// colour.
bool ConsoleToJournal(TConsoleStream Stream);

// The bytes of a line end on this system.
std::string_view ConsoleLineEnd();

// Converts UTF-8 text to what the console expects; returns the text
// unchanged when no conversion is needed or it fails.
std::string ConsoleEncode(std::string_view Utf8);

// True when standard output is an interactive console or terminal (where a
// line can be rewritten in place and a bell is heard).
bool ConsoleIsTerminal();

// Beeps without waiting: Type 0 the default sound, 0x10 the critical-stop
// sound (Windows message beeps); a terminal bell elsewhere, only on a terminal.
void ConsoleBeep(int Type);

// Writes Bytes to Stream in the colour Attribute (a console text attribute:
// bit 0 blue, bit 1 green, bit 2 red, bit 3 bright), then returns Stream to
// light grey (7). Colours only where Stream is a colour-capable console. As
// far as the output takes them; the rest of a failed write is dropped.
void ConsoleWriteInColour(TConsoleStream Stream, std::string_view Bytes, int Attribute);

// Writes all bytes to Stream without touching the colour, as far as the
// output takes them; the rest of a failed write is dropped.
void ConsoleWrite(TConsoleStream Stream, std::string_view Bytes);

}  // namespace pondix::platform
