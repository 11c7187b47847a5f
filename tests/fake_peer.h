// A peer's TCP side for client tests: serves a list and file contents to the
// commands it is told to speak, closes at any other command byte without a
// word (as a peer of an older version does), and can break a batch off.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/types.h"
#include "platform/socket.h"

namespace pondix::testing {

// Sends raw request bytes to a server on this machine and collects
// everything it answers until it closes the connection. EndRequest also
// shuts down the sending side once the request is out, as a client that has
// said all it will; without it the client waits with both sides open, as
// one that asks for block digests must.
std::string Exchange(uint16_t Port, const std::string& Request, bool EndRequest = true);

class TFakePeer {
 public:
  TFakePeer(TFileEntries List, std::map<std::string, std::string> Contents,
            std::set<uint8_t> Speaks = {1, 2, 3, 4, 5, 6, 7, 9});
  ~TFakePeer();
  TFakePeer(const TFakePeer&) = delete;
  TFakePeer& operator=(const TFakePeer&) = delete;

  uint16_t Port() const;
  // How many requests with this command byte arrived.
  int Requests(uint8_t Command);
  // The next batch answers this many files and then closes the connection.
  void BreakNextBatchAfter(int Files) { BreakAfter = Files; }
  // The next whole-file answer sends this many bytes of the content, then closes.
  void BreakNextFileAfter(int64_t Bytes) { BreakFileAfter = Bytes; }
  // The next whole-file answer sends this many bytes of the content, then
  // keeps the connection open without a word more.
  void StallNextFileAfter(int64_t Bytes) { StallFileAfter = Bytes; }
  // The next list answer is these bytes as they stand.
  void AnswerNextListWith(std::string Bytes);
  // The next Count list requests are closed without an answer.
  void RefuseNextLists(int Count) { RefuseLists = Count; }
  // File answers wait until ReleaseFiles (their requests are counted at once).
  void HoldFiles();
  void ReleaseFiles();

 private:
  void Serve(platform::TTcpConnection& Connection);
  // The answer to a request for Name from Offset: false when it broke off.
  bool SendFile(platform::TTcpConnection& Connection, const std::string& Name, int64_t Offset);

  const TFileEntries List;
  const std::map<std::string, std::string> Contents;
  const std::set<uint8_t> Speaks;
  std::atomic<int> BreakAfter{-1};
  std::atomic<int64_t> BreakFileAfter{-1};
  std::atomic<int64_t> StallFileAfter{-1};
  std::atomic<int> RefuseLists{0};
  std::mutex Lock;
  std::condition_variable Released;
  std::map<uint8_t, int> Counts;  // guarded by Lock
  bool Held = false;              // guarded by Lock
  std::string ListAnswer;         // guarded by Lock; used when not empty
  bool Stalls = false;            // the peer's thread only: keep this connection
  std::vector<std::unique_ptr<platform::TTcpConnection>> Stalled;  // the peer's thread only
  std::unique_ptr<platform::TTcpListener> Listener;
  std::thread Thread;
};

}  // namespace pondix::testing
