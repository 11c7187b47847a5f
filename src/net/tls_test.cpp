// The private group's channel on loopback: the handshake, the commands
// inside it, and every way a stranger is turned away.
#include "net/tls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "net/protocol.h"
#include "net/transfer_client.h"
#include "net/transfer_server.h"
#include "platform/clock.h"
#include "temp_folder.h"

namespace pondix {
namespace {

using testing::TTempFolder;

std::shared_ptr<const TTlsContext> ContextOf(uint8_t Fill) {
  TGroupKey Key;
  Key.TlsKey.fill(Fill);
  Key.DatagramKey.fill(uint8_t(Fill + 1));
  return std::make_shared<const TTlsContext>(Key);
}

// Both ends of one loopback connection.
struct TPair {
  std::unique_ptr<platform::TConnection> Server;
  std::unique_ptr<platform::TConnection> Client;
};

TPair Connected() {
  auto Listener = platform::TTcpListener::Listen(0);
  if (!Listener) return {};
  auto Client = std::async(std::launch::async, [Port = Listener->LocalPort()] {
    return platform::ConnectTcp("127.0.0.1", Port, 5000);
  });
  TPair Pair;
  Pair.Server = Listener->Accept();
  Pair.Client = Client.get();
  return Pair;
}

// The client's handshake runs beside the server's; true for each that passed.
std::pair<bool, bool> Handshake(TPair& Pair, const TTlsContext& ServerSide,
                                const TTlsContext& ClientSide, int HandshakeMs = 5000) {
  auto Client =
      std::async(std::launch::async, [&] { return ClientSide.Connect(Pair.Client, HandshakeMs); });
  const bool Served = ServerSide.Accept(Pair.Server, HandshakeMs);
  return {Served, Client.get()};
}

TEST(Tls, SameKeyCarriesBytesBothWaysOtherKeyNothing) {
  auto GroupA = ContextOf(1);
  auto GroupB = ContextOf(2);
  {
    TPair Pair = Connected();
    ASSERT_TRUE(Pair.Server && Pair.Client);
    EXPECT_EQ(Handshake(Pair, *GroupA, *GroupA), std::make_pair(true, true));
    // More than a record and more than a send batch, to cross both limits.
    std::string Big(300000, '\0');
    for (size_t i = 0; i < Big.size(); ++i) Big[i] = char(i * 7 + i / 251);
    auto Sent = std::async(std::launch::async,
                           [&] { return Pair.Client->SendAll(Big.data(), Big.size()); });
    std::string Got(Big.size(), '\0');
    EXPECT_TRUE(Pair.Server->ReceiveExact(Got.data(), Got.size()));
    EXPECT_TRUE(Sent.get());
    EXPECT_TRUE(Got == Big);
    // What has arrived comes in one call, not a record (16 KiB) at a time.
    // All of it is sent before the first call; when a call finds no more
    // than a record, the next waits a moment for the rest to come in.
    ASSERT_TRUE(Pair.Client->SendAll(Big.data(), 100000));
    std::string Some(100000, '\0');
    size_t Taken = 0, Largest = 0;
    while (Taken < Some.size()) {
      const size_t Count = Pair.Server->ReceiveSome(Some.data() + Taken, Some.size() - Taken);
      ASSERT_GT(Count, 0u) << "after " << Taken << " bytes";
      Taken += Count;
      Largest = std::max(Largest, Count);
      if (Count <= 16384) platform::SleepMs(20);
    }
    EXPECT_GT(Largest, 16384u);
    EXPECT_EQ(Some.compare(0, Some.size(), Big, 0, Some.size()), 0);
    EXPECT_TRUE(Pair.Server->SendAll("pong", 4));
    char Answer[4];
    EXPECT_TRUE(Pair.Client->ReceiveExact(Answer, 4));
    EXPECT_EQ(std::string(Answer, 4), "pong");
    // Closing shows as the peer's end, as on a plain connection.
    Pair.Server.reset();
    EXPECT_EQ(Pair.Client->ReceiveSome(Answer, 4), 0u);
    EXPECT_TRUE(Pair.Client->PeerEnded());
  }
  {
    TPair Pair = Connected();
    ASSERT_TRUE(Pair.Server && Pair.Client);
    EXPECT_EQ(Handshake(Pair, *GroupA, *GroupB), std::make_pair(false, false));
  }
}

class PrivateServer : public ::testing::Test {
 protected:
  void SetUp() override {
    Shared.Write("secret.txt", "the content");
    Files = {{"secret.txt", 11, 25569.0, ""}};
    TTcpServerThread::TCallbacks Callbacks;
    Callbacks.OnSyncRequest = [this](const std::string&) { ++SyncRequests; };
    Server = std::make_unique<TTcpServerThread>(0, Shared.Path(), Files, FilesLock, Callbacks,
                                                ContextOf(1));
    Port = Server->ListeningPort();
  }
  void TearDown() override { SetRequestGroup(nullptr); }

  TTempFolder Shared;
  TTempFolder Local;
  TFileEntries Files;
  platform::TSpinLock FilesLock;
  std::atomic<int> SyncRequests{0};
  std::unique_ptr<TTcpServerThread> Server;
  uint16_t Port = 0;
};

TEST_F(PrivateServer, CommandsRunInsideForTheGroupOnly) {
  ASSERT_NE(Port, 0);
  struct TCase {
    const char* What;
    std::shared_ptr<const TTlsContext> Group;
    bool Served;
  };
  const TCase Cases[] = {
      {"same key", ContextOf(1), true},
      {"another key", ContextOf(2), false},
      {"open client", nullptr, false},
  };
  for (const TCase& Case : Cases) {
    SetRequestGroup(Case.Group);
    TFileEntries Listed;
    RequestFileList("127.0.0.1", Port, Listed);
    EXPECT_EQ(Listed.size(), Case.Served ? 1u : 0u) << Case.What;
    EXPECT_EQ(DownloadFile("127.0.0.1", Port, "secret.txt", Local.Path(), "got.txt"), Case.Served)
        << Case.What;
    if (Case.Served) {
      EXPECT_EQ(Local.Read("got.txt"), "the content") << Case.What;
    }
    const int Before = SyncRequests;
    if (Case.Served) {
      SendSyncRequest("127.0.0.1", Port);
      const int64_t Deadline = platform::TickMs() + 20000;
      while (SyncRequests == Before && platform::TickMs() < Deadline) platform::SleepMs(5);
    } else {
      // The request as this client would send it, also after a handshake
      // that failed; the server is done with it once it closes the connection.
      std::unique_ptr<platform::TConnection> Connection =
          platform::ConnectTcp("127.0.0.1", Port, 5000);
      ASSERT_TRUE(Connection) << Case.What;
      if (Case.Group) Case.Group->Connect(Connection, 5000);
      Connection->SetTimeouts(5000, 20000);
      const char Command = char(cmdSyncRequest);
      Connection->SendAll(&Command, 1);
      char Byte;
      while (Connection->ReceiveSome(&Byte, 1) > 0) {
      }
      EXPECT_TRUE(Connection->PeerEnded()) << Case.What << ": the server kept the connection";
    }
    EXPECT_EQ(SyncRequests - Before, Case.Served ? 1 : 0) << Case.What;
  }
}

// A large file leaves the server in whole pieces of its own and a short tail
// sent with what follows; through the secure channel every answer must
// still arrive whole, whether the file ends on a piece or with a tail,
// alone or in a batch with others.
TEST_F(PrivateServer, WholePiecesAndTailsArriveIntact) {
  ASSERT_NE(Port, 0);
  SetRequestGroup(ContextOf(1));
  auto Pattern = [](size_t Size, char Seed) {
    std::string Bytes(Size, '\0');
    for (size_t I = 0; I < Size; ++I) Bytes[I] = char(Seed + I * 7 + I / 4096);
    return Bytes;
  };
  const std::vector<std::pair<std::string, std::string>> Served = {
      {"pieces.bin", Pattern(4 * TransferChunkSize, 'a')},
      {"tail.bin", Pattern(3 * TransferChunkSize + 1000, 'b')},
      {"small.txt", Pattern(300, 'c')},
      {"one.bin", Pattern(TransferChunkSize, 'd')},
  };
  std::vector<TBatchFile> Batch;
  for (const auto& [Name, Bytes] : Served) {
    Shared.Write(Name, Bytes);
    ASSERT_TRUE(DownloadFile("127.0.0.1", Port, Name, Local.Path(), "single-" + Name)) << Name;
    EXPECT_EQ(Local.Read("single-" + Name), Bytes) << Name;
    Batch.push_back({Name, "batch-" + Name, 0});
  }
  TPeerAbilities Peer;
  TDownloadOptions Options;
  Options.Peer = &Peer;
  std::vector<TBatchResult> Results;
  ASSERT_TRUE(DownloadFiles("127.0.0.1", Port, Local.Path(), Batch, Options, Results, {}));
  for (size_t I = 0; I < Served.size(); ++I) {
    EXPECT_EQ(Results[I].Outcome, TBatchResult::brInstalled) << Served[I].first;
    EXPECT_EQ(Local.Read("batch-" + Served[I].first), Served[I].second) << Served[I].first;
  }
}

// A peer busy with every connection takes in a new one's bytes but answers
// only when one ends; the client's handshake waits for that, and a
// cancellation ends the wait.
TEST(Tls, CancelEndsTheWaitForABusyPeer) {
  auto Busy = platform::TTcpListener::Listen(0);
  ASSERT_TRUE(Busy);
  SetRequestGroup(ContextOf(1));
  struct TOpenAgain {
    ~TOpenAgain() { SetRequestGroup(nullptr); }
  } OpenAgain;
  TTransferCancel Cancel;
  auto Listed = std::async(std::launch::async, [&] {
    TFileEntries Files = {{"left over", 1, 1.0, ""}};
    RequestFileList("127.0.0.1", Busy->LocalPort(), Files, &Cancel);
    return Files.size();
  });
  // Its hello has come: the handshake waits for an answer now.
  auto Waiting = Busy->Accept();
  ASSERT_TRUE(Waiting);
  char Hello;
  ASSERT_TRUE(Waiting->ReceiveExact(&Hello, 1));
  EXPECT_EQ(Hello, 0x16) << "not a handshake record";
  // The client's end of the connection, seen from the peer: it must come
  // only after the cancellation, never from a client that gave up on its own.
  std::atomic<bool> Cancelled{false};
  auto ClosedAfterCancel = std::async(std::launch::async, [&] {
    Waiting->SetTimeouts(20000, 20000);
    char Rest[4096];
    while (Waiting->ReceiveSome(Rest, sizeof(Rest)) > 0) {
    }
    return Cancelled.load();
  });
  EXPECT_EQ(Listed.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the handshake did not wait for its turn";
  Cancelled = true;
  Cancel.Cancel();
  ASSERT_EQ(Listed.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the cancellation did not end the handshake";
  EXPECT_EQ(Listed.get(), 0u);
  EXPECT_TRUE(ClosedAfterCancel.get()) << "the handshake ended before it was cancelled";
}

// A plain peer's cmdFileList gets no answer at all, only the close.
TEST_F(PrivateServer, PlainFileListRequestIsClosedUnanswered) {
  auto Plain = platform::ConnectTcp("127.0.0.1", Port, 5000);
  ASSERT_TRUE(Plain);
  const char Command = char(cmdFileList);
  ASSERT_TRUE(Plain->SendAll(&Command, 1));
  Plain->ShutdownSend();
  char Answer[64];
  EXPECT_EQ(Plain->ReceiveSome(Answer, sizeof(Answer)), 0u);
  EXPECT_TRUE(Plain->PeerEnded());
}

// The handshake as a whole is bounded, also for a client that keeps it
// alive with a byte now and then.
TEST(Tls, UnfinishedHandshakeIsCut) {
  auto Group = ContextOf(1);
  for (const bool Trickle : {false, true}) {
    TPair Pair = Connected();
    ASSERT_TRUE(Pair.Server && Pair.Client);
    std::atomic<bool> Done{false};
    std::thread Client([&] {
      // The start of a ClientHello record, one byte at a time.
      const char Start[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, char(0xfc), 0x03, 0x03};
      for (size_t i = 0; Trickle && !Done && i < sizeof(Start); ++i) {
        Pair.Client->SendAll(Start + i, 1);
        platform::SleepMs(100);
      }
    });
    const int64_t Start = platform::TickMs();
    EXPECT_FALSE(Group->Accept(Pair.Server, 400)) << Trickle;
    const int64_t Took = platform::TickMs() - Start;
    Done = true;
    Client.join();
    EXPECT_GE(Took, 300) << Trickle;
    EXPECT_LT(Took, 3000) << "the handshake went on past its limit, trickle " << Trickle;
    // The plain connection is back, for its owner to close.
    EXPECT_TRUE(Pair.Server != nullptr);
  }
}

}  // namespace
}  // namespace pondix
