// The notice sender with a fake network: a peer that answers at once, and
// one that has gone, whose every connect waits until it is cancelled.
#include "sync/notices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace pondix {
namespace {

constexpr int64_t PatienceMs = 10000;  // only a fault waits this long

TPeerInfo PeerAt(const std::string& Address) {
  TPeerInfo Peer;
  Peer.Address = Address;
  Peer.Port = 7732;
  return Peer;
}

class NoticesTest : public ::testing::Test {
 protected:
  // What the peers received, and how often the gone one was tried.
  std::mutex Lock;
  std::vector<std::string> Arrived;  // at "live", in order; "" for a sync request
  std::atomic<int> GoneTries{0};
  std::atomic<bool> HoldLive{false};  // the live peer takes nothing while set
  std::atomic<int> LiveHeld{0};       // notices the live peer is holding

  TNoticeSender Sender{[this](const std::string& Address, uint16_t, const std::string& Name,
                              TTransferCancel& Cancel) {
    if (Address == "gone") {
      ++GoneTries;
      while (!Cancel.Cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return;
    }
    ++LiveHeld;
    while (HoldLive && !Cancel.Cancelled()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    --LiveHeld;
    std::lock_guard<std::mutex> Hold(Lock);
    Arrived.push_back(Name);
  }};

  size_t ArrivedCount() {
    std::lock_guard<std::mutex> Hold(Lock);
    return Arrived.size();
  }
  bool WaitUntil(const std::function<bool()>& Done) {
    const int64_t Until = platform::TickMs() + PatienceMs;
    while (!Done()) {
      if (platform::TickMs() > Until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
};

// 60 files moved out while one peer had dropped off: the notices to it wait
// behind no local change and hold up no other peer, and Stop ends the wait
// for it at once instead of trying each of them in turn.
TEST_F(NoticesTest, AGonePeerHoldsUpNothingAndStopEndsItsWait) {
  const TPeerInfoDynArray Peers = {PeerAt("gone"), PeerAt("live")};
  // On a thread of its own, so that a sender that waits for the network
  // fails the test instead of hanging it.
  auto Announced = std::async(std::launch::async, [&] {
    for (int i = 0; i < 60; ++i) {
      for (const TPeerInfo& Peer : Peers) Sender.DeleteNotice(Peer, "moved/" + std::to_string(i));
    }
  });
  ASSERT_EQ(Announced.wait_for(std::chrono::milliseconds(PatienceMs)), std::future_status::ready)
      << "announcing waited for the peer that has gone";
  ASSERT_TRUE(WaitUntil([&] { return ArrivedCount() == 60; }))
      << "the live peer got " << ArrivedCount() << " of 60 notices";
  EXPECT_EQ(Arrived.front(), "moved/0");
  EXPECT_EQ(Arrived.back(), "moved/59");
  ASSERT_TRUE(WaitUntil([&] { return GoneTries == 1; }));

  const int64_t Start = platform::TickMs();
  auto Stopped = std::async(std::launch::async, [&] { Sender.Stop(platform::TickMs() + 200); });
  ASSERT_EQ(Stopped.wait_for(std::chrono::milliseconds(PatienceMs)), std::future_status::ready)
      << "Stop waited for the peer that has gone";
  std::printf("Stop with 59 notices to a gone peer waiting: %lld ms\n",
              static_cast<long long>(platform::TickMs() - Start));
  // The rest was dropped, not tried one after the other.
  EXPECT_EQ(GoneTries, 1);
  // Taken no more once stopped.
  Sender.DeleteNotice(PeerAt("live"), "late");
  EXPECT_EQ(ArrivedCount(), 60u);
}

// What the sender holds for a peer, by what happens before it goes out.
TEST_F(NoticesTest, WhatWaitsForAPeer) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Sent;  // "" a sync request, else a delete notice
    bool Forget;                    // the peer leaves while they wait
    std::vector<std::string> Arrives;
  };
  const TCase Cases[] = {
      {"in order", {"a", "", "b"}, false, {"a", "", "b"}},
      {"sync requests waiting together are one", {"", "", "a", "", ""}, false, {"", "a", ""}},
      {"a peer that left gets nothing that waited", {"a", "", "b"}, true, {}},
  };
  for (const TCase& Case : Cases) {
    {
      std::lock_guard<std::mutex> Hold(Lock);
      Arrived.clear();
    }
    HoldLive = true;
    // The first notice is taken at once and held at the peer; the rest wait.
    Sender.DeleteNotice(PeerAt("live"), "first");
    ASSERT_TRUE(WaitUntil([&] { return LiveHeld == 1; })) << Case.Name;
    for (const std::string& Name : Case.Sent) {
      if (Name.empty()) {
        Sender.SyncRequest(PeerAt("live"));
      } else {
        Sender.DeleteNotice(PeerAt("live"), Name);
      }
    }
    if (Case.Forget) Sender.Forget("live");
    HoldLive = false;
    ASSERT_TRUE(Sender.WaitIdle(PatienceMs)) << Case.Name;
    std::vector<std::string> Expected = {"first"};
    Expected.insert(Expected.end(), Case.Arrives.begin(), Case.Arrives.end());
    std::lock_guard<std::mutex> Hold(Lock);
    EXPECT_EQ(Arrived, Expected) << Case.Name;
  }
}

}  // namespace
}  // namespace pondix
