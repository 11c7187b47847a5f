// Console control events (Ctrl+C, Ctrl+Break, closing, logoff, shutdown on
// Windows; SIGINT, SIGTERM, SIGHUP on POSIX).
#pragma once

namespace pondix::platform {

using TControlCallback = void (*)();

// Registers Callback for the control events. It runs on a thread of its
// own, once per event; the events no longer end the process by themselves.
// Registered for the rest of the process's life.
void InstallControlHandler(TControlCallback Callback);

}  // namespace pondix::platform
