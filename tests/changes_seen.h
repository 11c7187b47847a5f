// What a directory watch reports while a test acts on a folder: the order
// in which items leave and arrive, which no look before or after can show.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dir_watch.h"

namespace pondix::testing {

// The notices of a watch on Root, opened before Action runs, up to and
// including the first that puts Until in place (added, or renamed to it).
// The notices are read until that one comes (10 s at most), so everything
// Action did before it is among them.
std::vector<platform::TDirChange> ChangesUntilPlaced(const std::string& Root,
                                                     const std::function<void()>& Action,
                                                     std::string_view Until);

// True when Changes show Name leaving its place (removed, or renamed away).
bool LeftItsPlace(const std::vector<platform::TDirChange>& Changes, std::string_view Name);

}  // namespace pondix::testing
