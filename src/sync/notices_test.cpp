// The notice sender with a fake network: a peer that answers at once, and
// one that has gone, whose every connect waits until it is cancelled.
#include "sync/notices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "black_hole.h"
#include "platform/clock.h"
#include "platform/socket.h"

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
      return false;
    }
    ++LiveHeld;
    while (HoldLive && !Cancel.Cancelled()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    --LiveHeld;
    std::lock_guard<std::mutex> Hold(Lock);
    Arrived.push_back(Name);
    return true;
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

// A peer on this machine that takes notices: what each connection carried.
class TLivePeer {
 public:
  TLivePeer() : Listener(platform::TTcpListener::Listen(0)) {
    if (Listener) Thread = std::thread([this] { Serve(); });
  }
  ~TLivePeer() {
    if (Listener) Listener->Close();
    if (Thread.joinable()) Thread.join();
  }
  uint16_t Port() const { return Listener ? Listener->LocalPort() : 0; }
  // True once a connection carried Name, within PatienceMs.
  bool WaitFor(const std::string& Name) {
    std::unique_lock<std::mutex> Hold(Lock);
    return Arrived.wait_for(Hold, std::chrono::milliseconds(PatienceMs), [&] {
      for (const std::string& Request : Requests) {
        if (Request.find(Name) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  void Serve() {
    while (auto Connection = Listener->Accept()) {
      std::string Request;
      char Piece[256];
      while (size_t Count = Connection->ReceiveSome(Piece, sizeof(Piece)))
        Request.append(Piece, Count);
      std::lock_guard<std::mutex> Hold(Lock);
      Requests.push_back(std::move(Request));
      Arrived.notify_all();
    }
  }

  std::unique_ptr<platform::TTcpListener> Listener;
  std::thread Thread;
  std::mutex Lock;
  std::condition_variable Arrived;
  std::vector<std::string> Requests;  // guarded by Lock
};

// Notices over the network: a peer gone without a word (its connection
// requests go unanswered) beside one that is there. The live peer gets its
// notice while the silent one's is still under way, and the silent one's
// wait ends on its own, not only at Stop: the notices after it are tried.
TEST(NoticesToPeers, ASilentPeerHoldsUpNeitherTheLiveOneNorItsOwnNextNotice) {
  testing::TBlackHole Silent;
  TLivePeer Live;
  ASSERT_NE(Silent.Port(), 0);
  ASSERT_NE(Live.Port(), 0);
  std::mutex Lock;
  std::condition_variable Changed;
  std::vector<std::string> Tried;  // names, as each notice began
  std::vector<std::string> Ended;  // names of notices whose wait ended before Stop
  TNoticeSender Sender([&](const std::string& Address, uint16_t Port, const std::string& Name,
                           TTransferCancel& Cancel) {
    {
      std::lock_guard<std::mutex> Hold(Lock);
      Tried.push_back(Name);
      Changed.notify_all();
    }
    const bool Reached = SendDeleteNotice(Address, Port, Name, &Cancel);
    std::lock_guard<std::mutex> Hold(Lock);
    if (!Cancel.Cancelled()) Ended.push_back(Name);
    Changed.notify_all();
    return Reached;
  });
  std::vector<std::string> Failed;  // addresses told of, under Lock
  Sender.SetOnFailed([&](const std::string& Address) {
    std::lock_guard<std::mutex> Hold(Lock);
    Failed.push_back(Address);
    Changed.notify_all();
  });
  auto PeerOn = [](uint16_t Port) {
    TPeerInfo Peer;
    Peer.Address = "127.0.0.1";
    Peer.Port = Port;
    return Peer;
  };
  auto Has = [](const std::vector<std::string>& Names, const std::string& Name) {
    return std::find(Names.begin(), Names.end(), Name) != Names.end();
  };
  Sender.DeleteNotice(PeerOn(Silent.Port()), "to-silent-1");
  Sender.DeleteNotice(PeerOn(Silent.Port()), "to-silent-2");
  {
    std::unique_lock<std::mutex> Hold(Lock);
    ASSERT_TRUE(Changed.wait_for(Hold, std::chrono::milliseconds(PatienceMs),
                                 [&] { return Has(Tried, "to-silent-1"); }));
  }
  Sender.DeleteNotice(PeerOn(Live.Port()), "to-live");
  ASSERT_TRUE(Live.WaitFor("to-live")) << "the live peer waited for the silent one";
  {
    std::unique_lock<std::mutex> Hold(Lock);
    EXPECT_FALSE(Has(Ended, "to-silent-1")) << "the silent peer answered: no black hole here";
    // Not Stop: the silent peer's first notice gives up, and its next is tried.
    ASSERT_TRUE(Changed.wait_for(Hold, std::chrono::milliseconds(PatienceMs),
                                 [&] { return Has(Ended, "to-silent-1"); }))
        << "a notice to a silent peer waits until Stop";
    EXPECT_TRUE(Changed.wait_for(Hold, std::chrono::milliseconds(PatienceMs),
                                 [&] { return Has(Tried, "to-silent-2"); }));
    // The notice that gave up is told of, so that the peer is asked again soon.
    EXPECT_TRUE(Changed.wait_for(Hold, std::chrono::milliseconds(PatienceMs),
                                 [&] { return !Failed.empty(); }));
    EXPECT_EQ(Failed.front(), "127.0.0.1");
  }
  Sender.Stop(0);
}

}  // namespace
}  // namespace pondix
