#include "net/discovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "net/protocol.h"

namespace pondix {
namespace {

constexpr uint16_t OurTcpPort = 7732;

// One discovery thread on a loopback port of its own, fed datagrams as a
// peer would send them. Datagrams are handled in the order they arrive, so
// once a last peer's hello has joined, every datagram before it was judged.
class DiscoveryFixture {
 public:
  explicit DiscoveryFixture(const std::string& Name) {
    std::mt19937 Random(std::random_device{}());
    for (int Try = 0; Try < 50 && !Sender; ++Try) {
      Port = uint16_t(20000 + Random() % 30000);
      Sender = platform::TUdpSocket::Open(uint16_t(Port + 1));
    }
    Discovery = std::make_unique<TDiscoveryThread>(
        Name, Port, OurTcpPort, [this](const TPeerInfo& Peer) {
          std::lock_guard<std::mutex> Hold(Lock);
          Joined.push_back(Peer);
          Changed.notify_all();
        },
        nullptr, nullptr, std::vector<TStaticPeer>{}, nullptr, /*Broadcast=*/false);
  }

  void Send(const std::string& Bytes) {
    Sender->SendTo(Bytes.data(), Bytes.size(), {"127.0.0.1", Port});
  }

  // Sends a hello of a peer no case uses and waits until it has joined.
  bool Settle() {
    Send(EncodeDatagram(dgHello, 1, "last-word", 1));
    std::unique_lock<std::mutex> Hold(Lock);
    return Changed.wait_for(Hold, std::chrono::seconds(20), [this] {
      for (const TPeerInfo& Peer : Joined) {
        if (Peer.Name == "last-word") return true;
      }
      return false;
    });
  }

  // The table without the settling peer, as "name/port/run".
  std::vector<std::string> Table() {
    std::vector<std::string> Rows;
    for (const TPeerInfo& Peer : Discovery->GetPeers()) {
      if (Peer.Name == "last-word") continue;
      Rows.push_back(Peer.Name + "/" + std::to_string(Peer.Port) + "/" +
                     std::to_string(Peer.Instance));
    }
    return Rows;
  }

  uint16_t Port = 0;
  std::unique_ptr<platform::TUdpSocket> Sender;
  std::mutex Lock;
  std::condition_variable Changed;
  std::vector<TPeerInfo> Joined;
  std::unique_ptr<TDiscoveryThread> Discovery;  // last: its thread calls into the above
};

TEST(Discovery, PeersToldApartByTheirRun) {
  const std::string Ours = "desk";
  // Each datagram's run: 0 sends none (an older peer), -1 stands for the
  // run of the discovery thread under test.
  struct TSent {
    uint8_t Type;
    const char* Name;
    uint16_t TcpPort;
    int64_t Run;
  };
  struct TCase {
    const char* What;
    std::vector<TSent> Sent;
    std::vector<std::string> Want;
  };
  const std::string Self = "desk/" + std::to_string(OurTcpPort);
  const TCase Cases[] = {
      {"our own hello comes back", {{dgHello, "desk", OurTcpPort, -1}}, {}},
      {"our own run under another name", {{dgHello, "other", 9000, -1}}, {}},
      {"another computer of our name", {{dgHello, "desk", 9000, 5}}, {"desk/9000/5"}},
      {"an older computer of our name", {{dgReply, "desk", 9000, 0}}, {"desk/9000/0"}},
      {"two computers of one name",
       {{dgHello, "twin", 9000, 5}, {dgHello, "twin", 9001, 6}, {dgReply, "twin", 9000, 5}},
       {"twin/9000/5", "twin/9001/6"}},
      {"a restart at the same address and port",
       {{dgHello, "desk", 9000, 5}, {dgHello, "desk", 9000, 7}},
       {"desk/9000/7"}},
      {"a namesake's bye leaves the other",
       {{dgHello, "twin", 9000, 5}, {dgHello, "twin", 9001, 6}, {dgBye, "twin", 9001, 6}},
       {"twin/9000/5"}},
      {"an older peer that moves its port",
       {{dgHello, "old", 9000, 0}, {dgHello, "old", 9001, 0}},
       {"old/9001/0"}},
  };
  for (const TCase& Case : Cases) {
    DiscoveryFixture Lab(Ours);
    ASSERT_TRUE(Lab.Sender) << "no free port";
    for (const TSent& Sent : Case.Sent) {
      const uint64_t Run = Sent.Run < 0 ? Lab.Discovery->RunInstance() : uint64_t(Sent.Run);
      Lab.Send(EncodeDatagram(Sent.Type, Sent.TcpPort, Sent.Name, Run));
    }
    ASSERT_TRUE(Lab.Settle()) << Case.What;
    EXPECT_EQ(Lab.Table(), Case.Want) << Case.What;
  }
}

}  // namespace
}  // namespace pondix
