// Facts about the process and the machine.
#pragma once

#include <string>

namespace pondix::platform {

// The working directory, without a trailing separator except at a root.
std::string CurrentDirectory();

// The directory of the running executable, with its trailing separator.
std::string ExecutableDirectory();

// An environment variable, or empty.
std::string GetEnv(const char* Name);

// The machine's name where COMPUTERNAME gives none: the host name on
// systems that do not set COMPUTERNAME; empty on Windows, which always does.
std::string FallbackComputerName();

// Hands memory the program has freed back to the system where the
// allocator keeps it (after a large sync run or scan).
void ReleaseFreeMemory();
// Asks the allocator to give large blocks (the lists of a big folder) back
// to the system as soon as they are freed. Once, at start.
void ReturnLargeBlocks();

// The executable's file name as users type it ("pondix" or "pondix.exe").
const char* ExecutableName();

// The system this program was built for, as users call it ("Linux", "Windows").
const char* SystemName();

}  // namespace pondix::platform
