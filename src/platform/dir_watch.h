// Change notices for a directory tree: what was added, removed, renamed or
// written below a root, as names relative to it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pondix::platform {

struct TDirChange {
  enum TAction : uint8_t {
    dcAdded,       // a file or directory appeared (created, or moved in)
    dcRemoved,     // a file or directory went away
    dcModified,    // content, size or last-write time changed; a file written is
                   // reported once it is closed after writing where the system
                   // can tell
    dcRenamedOld,  // the old name of an item renamed within the tree
    dcRenamedNew,  // its new name
    dcOverflow,    // the system dropped notices: the caller must look again
  };
  TAction Action = dcModified;
  std::string Name;  // relative to the root, '/' separators, UTF-8; empty for dcOverflow
};

// One watch on a whole tree. Opened and read by one thread (Wait); Close may
// come from any other thread and wakes a Wait in progress.
class TDirectoryWatch {
 public:
  // Starts watching Root and everything below it; none when Root cannot be
  // watched at all. The directories named in Unwatched (ASCII letters in
  // either case) directly in Root are not entered where the system watches
  // each directory on its own; where it watches whole trees, their changes
  // still come and the caller drops them. Where the system needs a second
  // look at an item to tell what happened to it, items whose name ends in
  // SkippedSuffix (ASCII letters in either case) are passed over unseen;
  // elsewhere they may still be reported, and the caller drops them.
  // SkipDirectory, when given, names more directories (relative names) that
  // are not entered, in the same way; it is called on the thread of Wait.
  using TDirectoryTest = std::function<bool(const std::string& RelDir)>;
  static std::unique_ptr<TDirectoryWatch> Open(const std::string& Root,
                                               std::vector<std::string> Unwatched = {},
                                               std::string SkippedSuffix = {},
                                               TDirectoryTest SkipDirectory = nullptr);
  virtual ~TDirectoryWatch() = default;

  enum TWaitResult { wrChanges, wrTimeout, wrClosed, wrFailed };
  // Waits up to TimeoutMs for notices and appends every notice that is
  // available to Changes (wrChanges). A directory that appears (created or
  // moved in) is watched from then on, and what it already holds is reported
  // as dcAdded, so files made in it before its watch existed are not missed.
  // wrClosed after Close; wrFailed when the watch broke for good.
  virtual TWaitResult Wait(int TimeoutMs, std::vector<TDirChange>& Changes) = 0;

  // Ends the watch; a Wait in progress returns wrClosed soon after. Any thread.
  virtual void Close() = 0;

  // True when the system would not watch every directory of the tree (too
  // many of them): changes in some may go unreported, so the caller looks
  // for them itself from time to time.
  virtual bool Incomplete() const = 0;
};

}  // namespace pondix::platform
