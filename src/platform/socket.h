// IPv4 sockets: UDP with broadcast, TCP listen/accept/connect. Network
// operations never throw: they answer false or give no object.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pondix::platform {

struct TEndpoint {
  std::string Address;  // dotted decimal
  uint16_t Port = 0;
};

class TUdpSocket {
 public:
  // A socket bound to 0.0.0.0:Port (not marked for address reuse) that may
  // send broadcasts. None when it cannot be created, bound or set up.
  static std::unique_ptr<TUdpSocket> Open(uint16_t Port);
  ~TUdpSocket();
  TUdpSocket(const TUdpSocket&) = delete;
  TUdpSocket& operator=(const TUdpSocket&) = delete;

  // True when a datagram can be read within TimeoutMs.
  bool WaitReadable(int TimeoutMs);
  // Reads one datagram; its length, or -1 on failure.
  int Receive(void* Buffer, size_t Size, TEndpoint& Source);
  // Sends one datagram; may be called from another thread meanwhile.
  bool SendTo(const void* Data, size_t Size, const TEndpoint& Target);

 private:
  TUdpSocket() = default;
  struct TImpl;
  std::unique_ptr<TImpl> Impl;
};

// A byte stream to a peer: a plain TCP connection, or a secure channel
// carried over one. The server and the client use either through this.
class TConnection {
 public:
  virtual ~TConnection() = default;

  // The peer's IPv4 address as dotted decimal text.
  virtual const std::string& RemoteAddress() const = 0;

  // SendTimeoutMs bounds a send that makes no progress; ReceiveIdleMs bounds
  // the time a receive waits without any byte arriving.
  virtual void SetTimeouts(int SendTimeoutMs, int ReceiveIdleMs) = 0;

  // True only when exactly Size bytes arrived; false when the connection
  // closes, fails or stays silent for the idle limit first, and for Size 0.
  virtual bool ReceiveExact(void* Buffer, size_t Size) = 0;
  // Receives what has arrived, at least one byte and at most Size, waiting
  // as ReceiveExact does; 0 when the connection closes, fails or stays
  // silent for the idle limit first.
  virtual size_t ReceiveSome(void* Buffer, size_t Size) = 0;
  // True once a receive found the connection closed or reset by the peer,
  // rather than silent or broken on the way.
  virtual bool PeerEnded() const = 0;
  // True when a receive would not wait: bytes have arrived, or the peer has
  // closed or reset the connection, or it was shut down here. Never waits.
  virtual bool ReadableNow() const = 0;
  // True when every byte was handed to the network.
  virtual bool SendAll(const void* Data, size_t Size) = 0;

  // Ends any send or receive in progress on another thread.
  virtual void Shutdown() = 0;
  // Tells the peer that nothing more will be sent; receiving goes on.
  virtual void ShutdownSend() = 0;
};

class TTcpConnection final : public TConnection {
 public:
  ~TTcpConnection() override;  // closes
  TTcpConnection(const TTcpConnection&) = delete;
  TTcpConnection& operator=(const TTcpConnection&) = delete;

  const std::string& RemoteAddress() const override;
  void SetTimeouts(int SendTimeoutMs, int ReceiveIdleMs) override;
  bool ReceiveExact(void* Buffer, size_t Size) override;
  size_t ReceiveSome(void* Buffer, size_t Size) override;
  bool PeerEnded() const override;
  bool ReadableNow() const override;
  bool SendAll(const void* Data, size_t Size) override;
  void Shutdown() override;
  void ShutdownSend() override;

 private:
  friend class TTcpListener;
  friend std::unique_ptr<TTcpConnection> ConnectTcp(const std::string&, uint16_t, int,
                                                    const std::atomic<bool>*);
  TTcpConnection() = default;
  struct TImpl;
  std::unique_ptr<TImpl> Impl;
};

class TTcpListener {
 public:
  // Listens on 0.0.0.0:Port with the longest queue the system allows. None
  // when the port cannot be bound; a port held by another listener always
  // fails.
  static std::unique_ptr<TTcpListener> Listen(uint16_t Port);
  ~TTcpListener();
  TTcpListener(const TTcpListener&) = delete;
  TTcpListener& operator=(const TTcpListener&) = delete;

  // Blocks until a connection arrives; none when accepting fails or the
  // listener was closed.
  std::unique_ptr<TTcpConnection> Accept();
  // Called from another thread: a waiting Accept returns at once and every
  // later one fails.
  void Close();
  // The port actually bound (useful when Port was 0).
  uint16_t LocalPort() const;

 private:
  TTcpListener() = default;
  struct TImpl;
  std::unique_ptr<TImpl> Impl;
};

// Connects with a time-out; the connection sends small writes at once and
// probes an idle peer (keep-alive). None when it cannot be made in time or
// Address is not a dotted IPv4 address. Once *Abandon (when given) turns
// true, a connect still waiting gives up within a quarter of a second.
std::unique_ptr<TTcpConnection> ConnectTcp(const std::string& Address, uint16_t Port, int TimeoutMs,
                                           const std::atomic<bool>* Abandon = nullptr);

// The directed broadcast address (dotted decimal) of every IPv4 interface
// that is up and not a loopback, each once, as the system lists them now.
// Empty when there is none or the system cannot list them.
std::vector<std::string> InterfaceBroadcastAddresses();

// The IPv4 address of Host (a name or a dotted address) as dotted decimal
// text; empty when it does not resolve. May block while a name server
// answers.
std::string ResolveIpv4(const std::string& Host);

}  // namespace pondix::platform
