// The secure channel of a private group: TLS 1.3 with the group's external
// pre-shared key (TLS_AES_128_GCM_SHA256, ECDHE key share, no certificates),
// carried over a connection of the platform layer.
#pragma once

#include <memory>

#include "core/group_key.h"
#include "platform/socket.h"

struct ssl_ctx_st;

namespace pondix {

// The longest a handshake may take, at either end: a host that accepts a
// connection and then says nothing holds neither side longer.
constexpr int HandshakeTimeoutMs = 30000;

// The library's settings for both ends of the handshake, made once per run
// from the group key and shared read-only by every thread.
class TTlsContext {
 public:
  // Throws platform::TError when the library cannot be set up.
  explicit TTlsContext(const TGroupKey& Key);
  ~TTlsContext();
  TTlsContext(const TTlsContext&) = delete;
  TTlsContext& operator=(const TTlsContext&) = delete;

  // The server's and the client's handshake over Connection, bounded by
  // HandshakeMs all told. True when it succeeded: Connection is then the
  // secure connection (which owns the plain one), with send and receive
  // time-outs of HandshakeMs until SetTimeouts changes them. False when it
  // failed (another key, not a peer of the group, too slow): Connection is
  // then the plain one again, for the caller to close; no content has
  // passed. The client takes nothing but a handshake on the pre-shared key.
  // Never throws for the network; the calling thread only.
  bool Accept(std::unique_ptr<platform::TConnection>& Connection, int HandshakeMs) const;
  bool Connect(std::unique_ptr<platform::TConnection>& Connection, int HandshakeMs) const;

  struct TSecret;  // the key, kept for the library's callbacks

 private:
  bool Handshake(ssl_ctx_st* Context, std::unique_ptr<platform::TConnection>& Connection,
                 int HandshakeMs, bool AsServer) const;

  std::unique_ptr<TSecret> Secret;
  ssl_ctx_st* ServerContext = nullptr;
  ssl_ctx_st* ClientContext = nullptr;
};

}  // namespace pondix
