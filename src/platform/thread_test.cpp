#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>

namespace pondix::platform {
namespace {

using namespace std::chrono_literals;

// A thread that owns its own object and deletes it as its body ends, as a
// sync run does: the destructor's join then runs on the thread itself.
TEST(WorkerThread, SelfFreeingThreadDestroysItsObjectFromItsBody) {
  for (int Round = 0; Round < 20; ++Round) {
    auto* Self = new std::unique_ptr<TWorkerThread>();
    std::promise<void> Owned;
    std::shared_future<void> OwnedNow = Owned.get_future().share();
    // Shared, so the thread's last touch cannot outlive the promise.
    auto Freed = std::make_shared<std::promise<void>>();
    std::future<void> FreedNow = Freed->get_future();
    *Self = std::make_unique<TWorkerThread>([Self, OwnedNow, Freed] {
      OwnedNow.wait();
      delete Self;
      Freed->set_value();
    });
    Owned.set_value();
    ASSERT_EQ(FreedNow.wait_for(10s), std::future_status::ready) << "round " << Round;
  }
}

TEST(WorkerThread, EscapingExceptionEndsOnlyTheThread) {
  struct TCase {
    const char* Name;
    std::function<void()> Body;
  };
  const TCase Cases[] = {
      {"std::exception", [] { throw std::runtime_error("thrown on purpose in a test"); }},
      {"anything else", [] { throw 42; }},
  };
  for (const TCase& Case : Cases) {
    std::atomic<bool> Ran{false};
    TWorkerThread Thread([&] {
      Ran = true;
      Case.Body();
    });
    Thread.Join();
    EXPECT_TRUE(Ran) << Case.Name;
  }
}

}  // namespace
}  // namespace pondix::platform
