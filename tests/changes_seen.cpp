#include "changes_seen.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/clock.h"

namespace pondix::testing {

namespace {

bool Places(const platform::TDirChange& Change, std::string_view Name) {
  return Change.Name == Name && (Change.Action == platform::TDirChange::dcAdded ||
                                 Change.Action == platform::TDirChange::dcRenamedNew);
}

}  // namespace

std::vector<platform::TDirChange> ChangesUntilPlaced(const std::string& Root,
                                                     const std::function<void()>& Action,
                                                     std::string_view Until) {
  std::vector<platform::TDirChange> Changes;
  std::unique_ptr<platform::TDirectoryWatch> Watch = platform::TDirectoryWatch::Open(Root);
  EXPECT_TRUE(Watch) << "cannot watch " << Root;
  if (!Watch) return Changes;
  Action();
  const int64_t Deadline = platform::TickMs() + 10000;
  for (size_t Looked = 0;;) {
    for (; Looked < Changes.size(); ++Looked) {
      if (Places(Changes[Looked], Until)) return Changes;
    }
    const int64_t Left = Deadline - platform::TickMs();
    if (Left <= 0) break;
    if (Watch->Wait(int(Left), Changes) >= platform::TDirectoryWatch::wrClosed) break;
  }
  ADD_FAILURE() << "the watch never saw " << Until << " put in place";
  return Changes;
}

bool LeftItsPlace(const std::vector<platform::TDirChange>& Changes, std::string_view Name) {
  for (const platform::TDirChange& Change : Changes) {
    if (Change.Name == Name && (Change.Action == platform::TDirChange::dcRemoved ||
                                Change.Action == platform::TDirChange::dcRenamedOld)) {
      return true;
    }
  }
  return false;
}

}  // namespace pondix::testing
