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

// True when the process has a standard output to write to.
bool ConsoleAvailable();

// The bytes of a line end on this system.
std::string_view ConsoleLineEnd();

// Converts UTF-8 text to what the console expects; returns the text
// unchanged when no conversion is needed or it fails.
std::string ConsoleEncode(std::string_view Utf8);

// Sets the colour of text written from now on: a console text attribute
// (bit 0 blue, bit 1 green, bit 2 red, bit 3 bright). No effect when the
// output is not a colour-capable console.
void ConsoleSetColour(int Attribute);

// True when standard output is an interactive console or terminal (where a
// line can be rewritten in place and a bell is heard).
bool ConsoleIsTerminal();

// Beeps without waiting: Type 0 the default sound, 0x10 the critical-stop
// sound (Windows message beeps); a terminal bell elsewhere, only on a terminal.
void ConsoleBeep(int Type);

// Writes all bytes, as far as the output takes them; the rest of a failed
// write is dropped.
void ConsoleWrite(std::string_view Bytes);

}  // namespace pondix::platform
