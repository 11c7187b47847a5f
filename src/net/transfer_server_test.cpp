// The transfer server's own guarantees under failing callbacks and load.
#include "net/transfer_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_peer.h"
#include "net/blocks.h"
#include "net/protocol.h"
#include "net/transfer_client.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/sha256.h"
#include "platform/socket.h"
#include "temp_folder.h"

namespace pondix {
namespace {

using testing::TTempFolder;

// A callback that throws ends its own connection only: the serving threads
// go on answering, and Stop still finds every one of them.
TEST(TransferServer, ThrowingCallbacksEndOneConnectionOnly) {
  TTempFolder Shared;
  Shared.Write("a.txt", "hello");
  TFileEntries Files = {{"a.txt", 5, 25569.0, ""}};
  platform::TSpinLock FilesLock;
  std::atomic<int> Calls{0};
  TTcpServerThread::TCallbacks Callbacks;
  Callbacks.OnSyncRequest = [&](const std::string&) {
    ++Calls;
    throw std::runtime_error("sync request failed on purpose");
  };
  Callbacks.OnDeleteNotice = [&](const std::string&, const std::string&) {
    ++Calls;
    throw 7;  // not even a std::exception
  };
  Callbacks.IsKnownPeer = [](const std::string&) { return true; };
  auto Server = std::make_unique<TTcpServerThread>(0, Shared.Path(), Files, FilesLock, Callbacks);
  const uint16_t Port = Server->ListeningPort();
  ASSERT_NE(Port, 0);

  // From many clients at once, so that several serving threads fail together.
  constexpr int Clients = 12;
  std::vector<std::thread> Threads;
  for (int i = 0; i < Clients; ++i) {
    Threads.emplace_back([Port, i] {
      if (i % 2) {
        SendDeleteNotice("127.0.0.1", Port, "gone.txt");
      } else {
        SendSyncRequest("127.0.0.1", Port);
      }
    });
  }
  for (std::thread& Thread : Threads) Thread.join();
  const int64_t Deadline = platform::TickMs() + 10000;
  while (Calls < Clients && platform::TickMs() < Deadline) platform::SleepMs(5);
  EXPECT_EQ(Calls, Clients);

  TFileEntries Listed;
  RequestFileList("127.0.0.1", Port, Listed);
  ASSERT_EQ(Listed.size(), 1u) << "no list after the failed callbacks";
  EXPECT_EQ(Listed[0].Name, "a.txt");
  Server.reset();  // returns: no serving thread was lost on the way
}

// The names the user keeps out of sync, and the trash, are missing to every
// request that names a file; the same request for a served name is answered.
TEST(TransferServer, WithheldNamesAreMissingToEveryRequest) {
  TTempFolder Shared;
  const std::vector<std::string> Withheld = {"notes.secret", "private/plan.txt",
                                             ".pondix-trash/old.txt"};
  for (const std::string& Name : Withheld) Shared.Write(Name, "hello");
  Shared.Write("open.txt", "hello");
  for (const char* Name : {"notes.secret", "private/plan.txt", "open.txt"})
    ASSERT_TRUE(platform::SetFileModifiedUnix(Shared / Name, 9000));
  TFileEntries Files;
  platform::TSpinLock FilesLock;
  TTcpServerThread::TCallbacks Callbacks;
  Callbacks.IsWithheld = [](const std::string& Name) {
    return Name.ends_with(".secret") || Name.starts_with("private/");
  };
  TTcpServerThread Server(0, Shared.Path(), Files, FilesLock, Callbacks);
  ASSERT_NE(Server.ListeningPort(), 0);

  auto Answer = [](int64_t Size, int64_t Time = -1) {
    std::string Out;
    PutI64(Out, Size);
    if (Time >= 0) PutI64(Out, Time);
    return Out;
  };
  struct TCase {
    const char* Command;
    std::function<std::string(const std::string& Name)> Request;
    std::string Missing;  // the whole answer for a name not served
    std::string Served;   // how the answer for a served name begins
  };
  const std::vector<TCase> Cases = {
      {"cmdGetFile", [](const std::string& Name) { return EncodeNameRequest(cmdGetFile, Name); },
       Answer(-1), Answer(5) + "hello"},
      {"cmdGetFileRest",
       [](const std::string& Name) {
         return EncodeGetFileRestRequest(Name, 0, 5, 9000, platform::TSha256().Final());
       },
       Answer(-1), Answer(5) + "hello"},
      {"cmdGetFiles", [](const std::string& Name) { return EncodeGetFilesRequest({Name}); },
       Answer(-1), Answer(5) + "hello"},
      {"cmdBlockDigests",
       [](const std::string& Name) { return EncodeBlockDigestsRequest(Name, 5, 9000); },
       Answer(-1), Answer(5, 9000)},
      {"cmdGetRanges",
       [](const std::string& Name) { return EncodeRangesRequest(Name, 5, 9000, {{0, 5}}); },
       Answer(-1, 0), Answer(5, 9000) + "hello"},
  };
  for (const TCase& Case : Cases) {
    for (const std::string& Name : Withheld) {
      EXPECT_EQ(testing::Exchange(Server.ListeningPort(), Case.Request(Name), false), Case.Missing)
          << Case.Command << " " << Name;
    }
    EXPECT_TRUE(testing::Exchange(Server.ListeningPort(), Case.Request("open.txt"), false)
                    .starts_with(Case.Served))
        << Case.Command;
  }
}

// Each answer tells how many files went out whole: what a result line says
// was sent to that peer. Missing files, lists and digests send none.
TEST(TransferServer, FilesServedAreCountedPerAnswer) {
  TTempFolder Shared;
  const std::string Large(3 * TransferChunkSize + 100, 'L');
  Shared.Write("a.txt", "hello");
  Shared.Write("b.txt", "world");
  Shared.Write("empty.txt", "");
  Shared.Write("large.bin", Large);
  for (const char* Name : {"a.txt", "large.bin"})
    ASSERT_TRUE(platform::SetFileModifiedUnix(Shared / Name, 9000));
  TFileEntries Files = {{"a.txt", 5, 25569.0, ""}};
  platform::TSpinLock FilesLock;
  std::mutex Lock;
  std::vector<std::pair<std::string, int>> Served;
  TTcpServerThread::TCallbacks Callbacks;
  Callbacks.OnServed = [&](const std::string& Address, int Count) {
    std::lock_guard<std::mutex> Hold(Lock);
    Served.emplace_back(Address, Count);
  };
  TTcpServerThread Server(0, Shared.Path(), Files, FilesLock, Callbacks);
  ASSERT_NE(Server.ListeningPort(), 0);
  const struct {
    const char* What;
    std::string Request;
    int Files;  // 0: no call at all
  } Cases[] = {
      {"one file", EncodeNameRequest(cmdGetFile, "a.txt"), 1},
      {"an empty file", EncodeNameRequest(cmdGetFile, "empty.txt"), 1},
      {"a missing file", EncodeNameRequest(cmdGetFile, "missing.txt"), 0},
      {"a large file, in pieces", EncodeNameRequest(cmdGetFile, "large.bin"), 1},
      {"a batch, one name missing",
       EncodeGetFilesRequest({"a.txt", "missing.txt", "large.bin", "b.txt"}), 3},
      {"the rest of a file",
       EncodeGetFileRestRequest("large.bin", 0, int64_t(Large.size()), 9000,
                                platform::TSha256().Final()),
       1},
      {"a file updated by its blocks", EncodeRangesRequest("a.txt", 5, 9000, {{1, 3}}), 1},
      {"ranges of another version", EncodeRangesRequest("a.txt", 6, 9000, {{1, 3}}), 0},
      {"the list", std::string(1, char(cmdFileList)), 0},
  };
  for (const auto& Case : Cases) {
    {
      std::lock_guard<std::mutex> Hold(Lock);
      Served.clear();
    }
    testing::Exchange(Server.ListeningPort(), Case.Request);
    std::lock_guard<std::mutex> Hold(Lock);
    if (Case.Files == 0) {
      EXPECT_TRUE(Served.empty()) << Case.What;
    } else {
      EXPECT_EQ(Served, (std::vector<std::pair<std::string, int>>{{"127.0.0.1", Case.Files}}))
          << Case.What;
    }
  }
}

// Clipboard pushes are read and handed over one at a time, so a burst holds
// one text's memory; one that cannot get its turn soon is dropped.
class ClipboardTurns : public ::testing::Test {
 protected:
  void SetUp() override {
    TTcpServerThread::TCallbacks Callbacks;
    // Asked right before a push waits for its turn.
    Callbacks.IsKnownPeer = [this](const std::string&) {
      std::lock_guard<std::mutex> Hold(Lock);
      ++Asked;
      Changed.notify_all();
      return true;
    };
    Callbacks.OnClipboard = [this](const std::string& Text) {
      const int Now = ++Inside;
      int Seen = MostInside.load();
      while (Now > Seen && !MostInside.compare_exchange_weak(Seen, Now)) {
      }
      std::unique_lock<std::mutex> Hold(Lock);
      Received.push_back(Text);
      Changed.notify_all();
      Changed.wait(Hold, [&] { return Text != "hold" || Released; });
      --Inside;
    };
    Server = std::make_unique<TTcpServerThread>(0, Shared.Path(), Files, FilesLock, Callbacks);
    Port = Server->ListeningPort();
    ASSERT_NE(Port, 0);
  }
  void TearDown() override {
    Release();
    Server.reset();
  }
  void Release() {
    std::lock_guard<std::mutex> Hold(Lock);
    Released = true;
    Changed.notify_all();
  }
  // Waits until Count pushes have come up for their turn.
  void WaitAsked(int Count) {
    std::unique_lock<std::mutex> Hold(Lock);
    ASSERT_TRUE(Changed.wait_for(Hold, std::chrono::seconds(30), [&] { return Asked >= Count; }));
  }
  // Waits until Count texts have arrived; the texts so far, sorted.
  std::vector<std::string> WaitReceived(size_t Count) {
    std::unique_lock<std::mutex> Hold(Lock);
    Changed.wait_for(Hold, std::chrono::seconds(30), [&] { return Received.size() >= Count; });
    std::vector<std::string> Sorted = Received;
    std::sort(Sorted.begin(), Sorted.end());
    return Sorted;
  }

  TTempFolder Shared;
  TFileEntries Files;
  platform::TSpinLock FilesLock;
  std::unique_ptr<TTcpServerThread> Server;
  uint16_t Port = 0;
  std::atomic<int> Inside{0}, MostInside{0};
  std::mutex Lock;
  std::condition_variable Changed;
  std::vector<std::string> Received;
  int Asked = 0;
  bool Released = false;
};

// Pushes Text as a peer does and returns once the server has closed the
// connection: by then it has kept or dropped the text.
bool PushUntilClosed(uint16_t Port, const std::string& Text) {
  auto Connection = platform::ConnectTcp("127.0.0.1", Port, 5000);
  if (!Connection) return false;
  Connection->SetTimeouts(30000, 30000);
  std::string Request(1, char(cmdClipboard));
  PutU32(Request, uint32_t(Text.size()));
  Request += Text;
  if (!Connection->SendAll(Request.data(), Request.size())) return false;
  Connection->ShutdownSend();
  char Byte;
  if (Connection->ReceiveExact(&Byte, 1)) return false;  // a push gets no answer
  return Connection->PeerEnded();
}

TEST_F(ClipboardTurns, BurstIsHandedOverOneAtATime) {
  std::vector<std::thread> Senders;
  std::vector<std::string> Sent;
  for (int i = 0; i < 8; ++i)
    Sent.push_back("text " + std::to_string(i) + std::string(100000, 'x'));
  for (const std::string& Text : Sent)
    Senders.emplace_back([this, &Text] { SendClipboard("127.0.0.1", Port, Text); });
  for (std::thread& Sender : Senders) Sender.join();
  EXPECT_EQ(WaitReceived(Sent.size()), Sent);
  EXPECT_EQ(MostInside.load(), 1);
}

TEST_F(ClipboardTurns, PushThatWaitsTooLongIsDropped) {
  SendClipboard("127.0.0.1", Port, "hold");
  ASSERT_EQ(WaitReceived(1), std::vector<std::string>{"hold"});
  // Dropped once its wait is over; then the first lets go.
  ASSERT_TRUE(PushUntilClosed(Port, "waits in vain"));
  Release();
  SendClipboard("127.0.0.1", Port, "later");
  EXPECT_EQ(WaitReceived(2), (std::vector<std::string>{"hold", "later"}));
}

// A push waiting for its turn when Stop comes is dropped, and Stop does not wait out its turn.
TEST_F(ClipboardTurns, StopEndsWaitingPushes) {
  SendClipboard("127.0.0.1", Port, "hold");
  ASSERT_EQ(WaitReceived(1), std::vector<std::string>{"hold"});
  auto Waiting =
      std::async(std::launch::async, [this] { return PushUntilClosed(Port, "waiting"); });
  WaitAsked(2);
  std::thread Stopper([this] { Server->Stop(); });
  // Stop has ended the waiting push's connection before the turn is free.
  EXPECT_TRUE(Waiting.get());
  Release();
  Stopper.join();
  EXPECT_EQ(WaitReceived(1), std::vector<std::string>{"hold"});
}

}  // namespace
}  // namespace pondix
