// The transfer server's own guarantees under failing callbacks and load.
#include "net/transfer_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/transfer_client.h"
#include "platform/clock.h"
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
  Callbacks.OnDeleteNotice = [&](const std::string&) {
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

}  // namespace
}  // namespace pondix
