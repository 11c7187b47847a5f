// A TCP port on this machine that takes no connection and refuses none, as
// a peer that has gone without a word: a listening socket whose queue is
// full, so that a connect to it waits until it gives up. Linux (and wine on
// it) drops a request its full queue cannot take; Windows refuses it at
// once, so there a connect fails at once instead.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/socket.h"

namespace pondix::testing {

class TBlackHole {
 public:
  TBlackHole();
  ~TBlackHole();
  TBlackHole(const TBlackHole&) = delete;
  TBlackHole& operator=(const TBlackHole&) = delete;

  // On 127.0.0.1; 0 when no listening socket could be made.
  uint16_t Port() const { return BoundPort; }

 private:
  intptr_t Listener = -1;
  uint16_t BoundPort = 0;
  // Connected, never accepted: they fill the queue.
  std::vector<std::unique_ptr<platform::TTcpConnection>> Fillers;
};

}  // namespace pondix::testing
