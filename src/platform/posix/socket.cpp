#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>

#include "platform/clock.h"

namespace pondix::platform {

namespace {

bool MakeAddress(const std::string& Address, uint16_t Port, sockaddr_in& Out) {
  Out = {};
  Out.sin_family = AF_INET;
  Out.sin_port = htons(Port);
  return inet_pton(AF_INET, Address.c_str(), &Out.sin_addr) == 1;
}

std::string AddressText(const sockaddr_in& Address) {
  char Text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &Address.sin_addr, Text, sizeof(Text));
  return Text;
}

// Waits for Events on Fd; false on time-out or error. Negative TimeoutMs waits for ever.
bool WaitFor(int Fd, short Events, int TimeoutMs) {
  pollfd Poll{Fd, Events, 0};
  int64_t Deadline = TickMs() + TimeoutMs;
  for (;;) {
    int Result = poll(&Poll, 1, TimeoutMs);
    if (Result > 0) return true;
    if (Result == 0) return false;
    if (errno != EINTR) return false;
    if (TimeoutMs >= 0) TimeoutMs = int(std::max<int64_t>(0, Deadline - TickMs()));
  }
}

// How often a connect that may be abandoned looks at its flag.
constexpr int ConnectRecheckMs = 50;

void SetOption(int Fd, int Level, int Name, int Value) {
  setsockopt(Fd, Level, Name, &Value, sizeof(Value));
}

}  // namespace

struct TUdpSocket::TImpl {
  int Fd = -1;
  ~TImpl() {
    if (Fd >= 0) close(Fd);
  }
};

std::unique_ptr<TUdpSocket> TUdpSocket::Open(uint16_t Port) {
  auto Impl = std::make_unique<TImpl>();
  Impl->Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (Impl->Fd < 0) return nullptr;
  sockaddr_in Local{};
  MakeAddress("0.0.0.0", Port, Local);
  if (bind(Impl->Fd, reinterpret_cast<sockaddr*>(&Local), sizeof(Local)) != 0) return nullptr;
  int On = 1;
  if (setsockopt(Impl->Fd, SOL_SOCKET, SO_BROADCAST, &On, sizeof(On)) != 0) return nullptr;
  std::unique_ptr<TUdpSocket> Socket(new TUdpSocket());
  Socket->Impl = std::move(Impl);
  return Socket;
}

TUdpSocket::~TUdpSocket() = default;

bool TUdpSocket::WaitReadable(int TimeoutMs) { return WaitFor(Impl->Fd, POLLIN, TimeoutMs); }

int TUdpSocket::Receive(void* Buffer, size_t Size, TEndpoint& Source) {
  sockaddr_in From{};
  socklen_t Length = sizeof(From);
  ssize_t Count = recvfrom(Impl->Fd, Buffer, Size, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&From), &Length);
  if (Count < 0) return -1;
  Source.Address = AddressText(From);
  Source.Port = ntohs(From.sin_port);
  return int(Count);
}

bool TUdpSocket::SendTo(const void* Data, size_t Size, const TEndpoint& Target) {
  sockaddr_in To{};
  if (!MakeAddress(Target.Address, Target.Port, To)) return false;
  return sendto(Impl->Fd, Data, Size, 0, reinterpret_cast<sockaddr*>(&To), sizeof(To)) ==
         ssize_t(Size);
}

struct TTcpConnection::TImpl {
  int Fd = -1;
  std::string Remote;
  int SendTimeoutMs = 30000;
  int ReceiveIdleMs = 30000;
  bool PeerEnded = false;
  ~TImpl() {
    if (Fd >= 0) close(Fd);
  }
};

TTcpConnection::~TTcpConnection() = default;

const std::string& TTcpConnection::RemoteAddress() const { return Impl->Remote; }

void TTcpConnection::SetTimeouts(int SendTimeoutMs, int ReceiveIdleMs) {
  Impl->SendTimeoutMs = SendTimeoutMs;
  Impl->ReceiveIdleMs = ReceiveIdleMs;
}

bool TTcpConnection::ReceiveExact(void* Buffer, size_t Size) {
  if (Size == 0) return false;
  char* Bytes = static_cast<char*>(Buffer);
  while (Size > 0) {
    ssize_t Count = recv(Impl->Fd, Bytes, Size, MSG_DONTWAIT);
    if (Count < 0 && errno == EINTR) continue;
    if (Count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Nothing there yet: wait, the idle limit starting again with every byte.
      if (!WaitFor(Impl->Fd, POLLIN, Impl->ReceiveIdleMs)) return false;
      continue;
    }
    if (Count == 0 || (Count < 0 && errno == ECONNRESET)) Impl->PeerEnded = true;
    if (Count <= 0) return false;
    Bytes += Count;
    Size -= size_t(Count);
  }
  return true;
}

size_t TTcpConnection::ReceiveSome(void* Buffer, size_t Size) {
  for (;;) {
    ssize_t Count = recv(Impl->Fd, Buffer, Size, MSG_DONTWAIT);
    if (Count > 0) return size_t(Count);
    if (Count < 0 && errno == EINTR) continue;
    if (Count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(Impl->Fd, POLLIN, Impl->ReceiveIdleMs)) return 0;
      continue;
    }
    if (Count == 0 || errno == ECONNRESET) Impl->PeerEnded = true;
    return 0;
  }
}

bool TTcpConnection::PeerEnded() const { return Impl->PeerEnded; }

bool TTcpConnection::ReadableNow() const {
  pollfd Poll{Impl->Fd, POLLIN, 0};
  return poll(&Poll, 1, 0) > 0;  // POLLHUP and POLLERR count too
}

bool TTcpConnection::SendAll(const void* Data, size_t Size) {
  const char* Bytes = static_cast<const char*>(Data);
  while (Size > 0) {
    ssize_t Count = send(Impl->Fd, Bytes, Size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (Count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(Impl->Fd, POLLOUT, Impl->SendTimeoutMs)) return false;
      continue;
    }
    if (Count < 0 && errno == EINTR) continue;
    if (Count == 0 || (Count < 0 && errno == ECONNRESET)) Impl->PeerEnded = true;
    if (Count <= 0) return false;
    Bytes += Count;
    Size -= size_t(Count);
  }
  return true;
}

void TTcpConnection::Shutdown() { shutdown(Impl->Fd, SHUT_RDWR); }

void TTcpConnection::ShutdownSend() { shutdown(Impl->Fd, SHUT_WR); }

struct TTcpListener::TImpl {
  int Fd = -1;
  std::atomic<bool> Closed{false};
  ~TImpl() {
    if (Fd >= 0) close(Fd);
  }
};

std::unique_ptr<TTcpListener> TTcpListener::Listen(uint16_t Port) {
  auto Impl = std::make_unique<TImpl>();
  Impl->Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Impl->Fd < 0) return nullptr;
  // On Linux this only lets a restart reuse a port in TIME_WAIT; two live
  // listeners on one port still fail.
  SetOption(Impl->Fd, SOL_SOCKET, SO_REUSEADDR, 1);
  sockaddr_in Local{};
  MakeAddress("0.0.0.0", Port, Local);
  if (bind(Impl->Fd, reinterpret_cast<sockaddr*>(&Local), sizeof(Local)) != 0) return nullptr;
  if (listen(Impl->Fd, SOMAXCONN) != 0) return nullptr;
  std::unique_ptr<TTcpListener> Listener(new TTcpListener());
  Listener->Impl = std::move(Impl);
  return Listener;
}

TTcpListener::~TTcpListener() = default;

std::unique_ptr<TTcpConnection> TTcpListener::Accept() {
  if (Impl->Closed) return nullptr;
  sockaddr_in From{};
  socklen_t Length = sizeof(From);
  int Fd;
  do Fd = accept4(Impl->Fd, reinterpret_cast<sockaddr*>(&From), &Length, SOCK_CLOEXEC);
  while (Fd < 0 && errno == EINTR && !Impl->Closed);
  if (Fd < 0) return nullptr;
  if (Impl->Closed) {
    close(Fd);
    return nullptr;
  }
  // Answers go out at once, not after the peer's delayed acknowledgement.
  SetOption(Fd, IPPROTO_TCP, TCP_NODELAY, 1);
  std::unique_ptr<TTcpConnection> Connection(new TTcpConnection());
  Connection->Impl = std::make_unique<TTcpConnection::TImpl>();
  Connection->Impl->Fd = Fd;
  Connection->Impl->Remote = AddressText(From);
  return Connection;
}

void TTcpListener::Close() {
  // shutdown wakes a blocked accept on Linux; the descriptor itself is closed
  // by the destructor, once no thread can still be using it.
  Impl->Closed = true;
  shutdown(Impl->Fd, SHUT_RDWR);
}

uint16_t TTcpListener::LocalPort() const {
  sockaddr_in Local{};
  socklen_t Length = sizeof(Local);
  if (getsockname(Impl->Fd, reinterpret_cast<sockaddr*>(&Local), &Length) != 0) return 0;
  return ntohs(Local.sin_port);
}

std::unique_ptr<TTcpConnection> ConnectTcp(const std::string& Address, uint16_t Port, int TimeoutMs,
                                           const std::atomic<bool>* Abandon) {
  sockaddr_in Remote{};
  if (!MakeAddress(Address, Port, Remote)) return nullptr;
  if (Abandon && Abandon->load()) return nullptr;
  std::unique_ptr<TTcpConnection> Connection(new TTcpConnection());
  Connection->Impl = std::make_unique<TTcpConnection::TImpl>();
  // Non-blocking while it connects, so that the wait can look at Abandon;
  // sends and receives below never block on the socket itself either way.
  int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (Fd < 0) return nullptr;
  Connection->Impl->Fd = Fd;
  if (connect(Fd, reinterpret_cast<sockaddr*>(&Remote), sizeof(Remote)) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return nullptr;
    const int64_t Deadline = TickMs() + TimeoutMs;
    for (;;) {
      const int64_t Left = Deadline - TickMs();
      if (Left <= 0 || (Abandon && Abandon->load())) return nullptr;
      const int Slice = int(Abandon ? std::min<int64_t>(Left, ConnectRecheckMs) : Left);
      if (WaitFor(Fd, POLLOUT, Slice)) break;
    }
    int Error = 0;
    socklen_t Length = sizeof(Error);
    if (getsockopt(Fd, SOL_SOCKET, SO_ERROR, &Error, &Length) != 0 || Error != 0) return nullptr;
  }
  fcntl(Fd, F_SETFL, fcntl(Fd, F_GETFL) & ~O_NONBLOCK);
  SetOption(Fd, IPPROTO_TCP, TCP_NODELAY, 1);
  SetOption(Fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  Connection->Impl->Remote = Address;
  Connection->SetTimeouts(TimeoutMs, TimeoutMs);
  return Connection;
}

std::vector<std::string> InterfaceBroadcastAddresses() {
  std::vector<std::string> Found;
  ifaddrs* List = nullptr;
  if (getifaddrs(&List) != 0) return Found;
  for (const ifaddrs* Item = List; Item != nullptr; Item = Item->ifa_next) {
    if (Item->ifa_addr == nullptr || Item->ifa_addr->sa_family != AF_INET) continue;
    if (!(Item->ifa_flags & IFF_UP) || (Item->ifa_flags & IFF_LOOPBACK)) continue;
    if (Item->ifa_netmask == nullptr) continue;
    // Computed from address and mask rather than taken from ifa_broadaddr:
    // point-to-point links keep the other end's address in that field.
    const auto& Address = *reinterpret_cast<const sockaddr_in*>(Item->ifa_addr);
    const auto& Mask = *reinterpret_cast<const sockaddr_in*>(Item->ifa_netmask);
    if (Mask.sin_addr.s_addr == INADDR_BROADCAST) continue;  // a /32 has no one to reach
    sockaddr_in Broadcast = Address;
    Broadcast.sin_addr.s_addr = Address.sin_addr.s_addr | ~Mask.sin_addr.s_addr;
    std::string Text = AddressText(Broadcast);
    if (!Text.empty() && std::find(Found.begin(), Found.end(), Text) == Found.end())
      Found.push_back(std::move(Text));
  }
  freeifaddrs(List);
  return Found;
}

std::string ResolveIpv4(const std::string& Host) {
  addrinfo Hints{};
  Hints.ai_family = AF_INET;
  Hints.ai_socktype = SOCK_DGRAM;
  addrinfo* Result = nullptr;
  if (Host.empty() || getaddrinfo(Host.c_str(), nullptr, &Hints, &Result) != 0) return {};
  std::string Text;
  if (Result != nullptr && Result->ai_addr != nullptr)
    Text = AddressText(*reinterpret_cast<const sockaddr_in*>(Result->ai_addr));
  freeaddrinfo(Result);
  return Text;
}

}  // namespace pondix::platform
