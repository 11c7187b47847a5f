#include "platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "platform/win32/utf.h"

namespace pondix::platform {

namespace {

constexpr int DefaultTimeoutMs = 30000;
constexpr DWORD RecheckMs = 250;

bool MakeAddress(const std::string& Address, uint16_t Port, sockaddr_in& Out) {
  Out = {};
  Out.sin_family = AF_INET;
  Out.sin_port = htons(Port);
  return inet_pton(AF_INET, Address.c_str(), &Out.sin_addr) == 1;
}

std::string AddressText(const sockaddr_in& Address) {
  char Text[INET_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET, &Address.sin_addr, Text, sizeof(Text))) return std::string();
  return Text;
}

bool SetOption(SOCKET Socket, int Level, int Name, int Value) {
  return setsockopt(Socket, Level, Name, reinterpret_cast<const char*>(&Value), sizeof(Value)) == 0;
}

// Exclusive use: no other socket may bind the port, whatever options it sets.
bool BindAny(SOCKET Socket, uint16_t Port) {
  sockaddr_in Local{};
  MakeAddress("0.0.0.0", Port, Local);
  return SetOption(Socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1) &&
         bind(Socket, reinterpret_cast<sockaddr*>(&Local), sizeof(Local)) == 0;
}

int ChunkSize(size_t Size) { return int(std::min<size_t>(Size, INT_MAX)); }

// A TickMs deadline; -1 when TimeoutMs is negative (no limit).
int64_t DeadlineAfter(int TimeoutMs) { return TimeoutMs < 0 ? -1 : TickMs() + TimeoutMs; }

DWORD MsUntil(int64_t Deadline) {
  if (Deadline < 0) return INFINITE;
  return DWORD(std::clamp<int64_t>(Deadline - TickMs(), 0, INFINITE - 1));
}

// A non-blocking socket (WSAEventSelect makes it so) whose waits end at once
// when Stop is called from another thread. The socket is closed only by the
// destructor, so no thread can ever use a stale, reused handle.
class TWaitableSocket {
 public:
  TWaitableSocket() = default;
  TWaitableSocket(const TWaitableSocket&) = delete;
  TWaitableSocket& operator=(const TWaitableSocket&) = delete;
  ~TWaitableSocket() {
    if (Socket != INVALID_SOCKET) closesocket(Socket);
    if (Network != WSA_INVALID_EVENT) WSACloseEvent(Network);
    if (Stopped) CloseHandle(Stopped);
  }

  // Takes ownership of Socket, also when it fails.
  bool Init(SOCKET Handle, long NetworkEvents) {
    Socket = Handle;
    Network = WSACreateEvent();
    Stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return Network != WSA_INVALID_EVENT && Stopped &&
           WSAEventSelect(Socket, Network, NetworkEvents) == 0;
  }

  SOCKET Get() const { return Socket; }

  // Waits until one of the selected network events is reported (Happened
  // receives them). False on time-out, failure or Stop. It also returns
  // (with nothing reported) every RecheckMs, and the caller tries its call
  // again: under wine a listener served by several threads now and then
  // never signals a pending connection, which would then wait for ever.
  bool Wait(int64_t Deadline, WSANETWORKEVENTS* Happened = nullptr) {
    const HANDLE Events[2] = {Stopped, Network};
    const DWORD Limit = MsUntil(Deadline);
    const DWORD Result = WaitForMultipleObjects(2, Events, FALSE, std::min<DWORD>(Limit, RecheckMs));
    if (Result == WAIT_TIMEOUT && Limit > RecheckMs) {
      if (Happened) *Happened = WSANETWORKEVENTS{};
      return true;
    }
    if (Result != WAIT_OBJECT_0 + 1) return false;
    WSANETWORKEVENTS Reported{};
    // Also resets the event; a condition that still holds is reported anew.
    if (WSAEnumNetworkEvents(Socket, Network, &Reported) != 0) return false;
    if (Happened) *Happened = Reported;
    return true;
  }

  void Stop() { SetEvent(Stopped); }
  bool Stopping() const { return Stopped && WaitForSingleObject(Stopped, 0) == WAIT_OBJECT_0; }

 private:
  SOCKET Socket = INVALID_SOCKET;
  WSAEVENT Network = WSA_INVALID_EVENT;
  HANDLE Stopped = nullptr;
};

constexpr long ConnectionEvents = FD_READ | FD_WRITE | FD_CLOSE;

// Every entry point that makes a socket starts WinSock first, once.
void NetInit() {
  static std::once_flag Started;
  std::call_once(Started, [] {
    WSADATA Data;
    WSAStartup(MAKEWORD(2, 2), &Data);
  });
}

}  // namespace

// TUdpSocket

struct TUdpSocket::TImpl {
  SOCKET Socket = INVALID_SOCKET;
  ~TImpl() {
    if (Socket != INVALID_SOCKET) closesocket(Socket);
  }
};

std::unique_ptr<TUdpSocket> TUdpSocket::Open(uint16_t Port) {
  NetInit();
  auto Impl = std::make_unique<TImpl>();
  Impl->Socket = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (Impl->Socket == INVALID_SOCKET || !BindAny(Impl->Socket, Port) ||
      !SetOption(Impl->Socket, SOL_SOCKET, SO_BROADCAST, 1)) {
    return nullptr;
  }
  // Otherwise a datagram sent to a peer that has gone makes the next
  // receive fail with a reset (the ICMP "port unreachable" coming back).
  BOOL Report = FALSE;
  DWORD Returned = 0;
  WSAIoctl(Impl->Socket, SIO_UDP_CONNRESET, &Report, sizeof(Report), nullptr, 0, &Returned,
           nullptr, nullptr);
  std::unique_ptr<TUdpSocket> Socket(new TUdpSocket());
  Socket->Impl = std::move(Impl);
  return Socket;
}

TUdpSocket::~TUdpSocket() = default;

bool TUdpSocket::WaitReadable(int TimeoutMs) {
  fd_set Readable;
  FD_ZERO(&Readable);
  FD_SET(Impl->Socket, &Readable);
  timeval Limit{TimeoutMs / 1000, (TimeoutMs % 1000) * 1000};
  return select(0, &Readable, nullptr, nullptr, TimeoutMs < 0 ? nullptr : &Limit) > 0;
}

int TUdpSocket::Receive(void* Buffer, size_t Size, TEndpoint& Source) {
  sockaddr_in From{};
  int Length = sizeof(From);
  const int Count = recvfrom(Impl->Socket, static_cast<char*>(Buffer), ChunkSize(Size), 0,
                             reinterpret_cast<sockaddr*>(&From), &Length);
  if (Count == SOCKET_ERROR) return -1;
  Source.Address = AddressText(From);
  Source.Port = ntohs(From.sin_port);
  return Count;
}

bool TUdpSocket::SendTo(const void* Data, size_t Size, const TEndpoint& Target) {
  sockaddr_in To{};
  if (Size > INT_MAX || !MakeAddress(Target.Address, Target.Port, To)) return false;
  return sendto(Impl->Socket, static_cast<const char*>(Data), int(Size), 0,
                reinterpret_cast<sockaddr*>(&To), sizeof(To)) == int(Size);
}

// TTcpConnection

struct TTcpConnection::TImpl {
  TWaitableSocket Io;
  std::string Remote;
  int SendTimeoutMs = DefaultTimeoutMs;
  int ReceiveIdleMs = DefaultTimeoutMs;
  bool PeerEnded = false;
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
  int64_t Deadline = DeadlineAfter(Impl->ReceiveIdleMs);
  while (Size > 0) {
    const int Count = recv(Impl->Io.Get(), Bytes, ChunkSize(Size), 0);
    if (Count > 0) {
      Bytes += Count;
      Size -= size_t(Count);
      Deadline = DeadlineAfter(Impl->ReceiveIdleMs);  // the limit bounds silence only
      continue;
    }
    const int Error = Count == 0 ? 0 : WSAGetLastError();
    if (Count == 0 || Error == WSAECONNRESET) Impl->PeerEnded = true;
    if (Count == 0 || Error != WSAEWOULDBLOCK) return false;
    if (!Impl->Io.Wait(Deadline)) return false;
  }
  return true;
}

size_t TTcpConnection::ReceiveSome(void* Buffer, size_t Size) {
  const int64_t Deadline = DeadlineAfter(Impl->ReceiveIdleMs);
  for (;;) {
    const int Count = recv(Impl->Io.Get(), static_cast<char*>(Buffer), ChunkSize(Size), 0);
    if (Count > 0) return size_t(Count);
    const int Error = Count == 0 ? 0 : WSAGetLastError();
    if (Count == 0 || Error == WSAECONNRESET) Impl->PeerEnded = true;
    if (Count == 0 || Error != WSAEWOULDBLOCK) return 0;
    if (!Impl->Io.Wait(Deadline)) return 0;
  }
}

bool TTcpConnection::PeerEnded() const { return Impl->PeerEnded; }

bool TTcpConnection::ReadableNow() const {
  if (Impl->Io.Stopping()) return true;
  fd_set Readable;
  FD_ZERO(&Readable);
  FD_SET(Impl->Io.Get(), &Readable);
  timeval Now{0, 0};
  return select(0, &Readable, nullptr, nullptr, &Now) > 0;
}

bool TTcpConnection::SendAll(const void* Data, size_t Size) {
  const char* Bytes = static_cast<const char*>(Data);
  int64_t Deadline = DeadlineAfter(Impl->SendTimeoutMs);
  while (Size > 0) {
    const int Count = send(Impl->Io.Get(), Bytes, ChunkSize(Size), 0);
    if (Count > 0) {
      Bytes += Count;
      Size -= size_t(Count);
      Deadline = DeadlineAfter(Impl->SendTimeoutMs);
      continue;
    }
    if (Count == 0 || WSAGetLastError() != WSAEWOULDBLOCK) return false;
    if (!Impl->Io.Wait(Deadline)) return false;
  }
  return true;
}

void TTcpConnection::Shutdown() {
  Impl->Io.Stop();
  shutdown(Impl->Io.Get(), SD_BOTH);
}

void TTcpConnection::ShutdownSend() { shutdown(Impl->Io.Get(), SD_SEND); }

// TTcpListener

struct TTcpListener::TImpl {
  TWaitableSocket Io;
  std::atomic<bool> Closed{false};
};

std::unique_ptr<TTcpListener> TTcpListener::Listen(uint16_t Port) {
  NetInit();
  auto Impl = std::make_unique<TImpl>();
  if (!Impl->Io.Init(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP), FD_ACCEPT) ||
      !BindAny(Impl->Io.Get(), Port) || listen(Impl->Io.Get(), SOMAXCONN) != 0) {
    return nullptr;
  }
  std::unique_ptr<TTcpListener> Listener(new TTcpListener());
  Listener->Impl = std::move(Impl);
  return Listener;
}

TTcpListener::~TTcpListener() = default;

std::unique_ptr<TTcpConnection> TTcpListener::Accept() {
  for (;;) {
    if (Impl->Closed) return nullptr;
    sockaddr_in From{};
    int Length = sizeof(From);
    const SOCKET Accepted = accept(Impl->Io.Get(), reinterpret_cast<sockaddr*>(&From), &Length);
    if (Accepted != INVALID_SOCKET) {
      std::unique_ptr<TTcpConnection> Connection(new TTcpConnection());
      Connection->Impl = std::make_unique<TTcpConnection::TImpl>();
      // Replaces the listener's event selection, which the new socket inherits.
      if (!Connection->Impl->Io.Init(Accepted, ConnectionEvents) || Impl->Closed) return nullptr;
      Connection->Impl->Remote = AddressText(From);
      // Answers go out at once, not after the peer's delayed acknowledgement.
      SetOption(Accepted, IPPROTO_TCP, TCP_NODELAY, 1);
      return Connection;
    }
    if (WSAGetLastError() != WSAEWOULDBLOCK) return nullptr;
    if (!Impl->Io.Wait(-1)) return nullptr;
  }
}

void TTcpListener::Close() {
  Impl->Closed = true;
  Impl->Io.Stop();
}

uint16_t TTcpListener::LocalPort() const {
  sockaddr_in Local{};
  int Length = sizeof(Local);
  if (getsockname(Impl->Io.Get(), reinterpret_cast<sockaddr*>(&Local), &Length) != 0) return 0;
  return ntohs(Local.sin_port);
}

std::unique_ptr<TTcpConnection> ConnectTcp(const std::string& Address, uint16_t Port, int TimeoutMs,
                                           const std::atomic<bool>* Abandon) {
  NetInit();
  sockaddr_in Remote{};
  if (!MakeAddress(Address, Port, Remote)) return nullptr;
  std::unique_ptr<TTcpConnection> Connection(new TTcpConnection());
  Connection->Impl = std::make_unique<TTcpConnection::TImpl>();
  TWaitableSocket& Io = Connection->Impl->Io;
  if (!Io.Init(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP), FD_CONNECT | ConnectionEvents)) {
    return nullptr;
  }
  if (connect(Io.Get(), reinterpret_cast<sockaddr*>(&Remote), sizeof(Remote)) != 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) return nullptr;
    const int64_t Deadline = DeadlineAfter(TimeoutMs);
    for (;;) {
      if (Abandon && Abandon->load()) return nullptr;
      WSANETWORKEVENTS Happened{};
      // Wakes at least every RecheckMs, so Abandon is seen in time.
      if (!Io.Wait(Deadline, &Happened)) return nullptr;
      if (Happened.lNetworkEvents & FD_CONNECT) {
        if (Happened.iErrorCode[FD_CONNECT_BIT] != 0) return nullptr;
        break;
      }
    }
  }
  SetOption(Io.Get(), IPPROTO_TCP, TCP_NODELAY, 1);
  SetOption(Io.Get(), SOL_SOCKET, SO_KEEPALIVE, 1);
  Connection->Impl->Remote = Address;
  Connection->SetTimeouts(TimeoutMs, TimeoutMs);
  return Connection;
}

std::vector<std::string> InterfaceBroadcastAddresses() {
  std::vector<std::string> Found;
  const ULONG Flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG Size = 16 * 1024;
  std::vector<unsigned char> Buffer;
  ULONG Result = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the two calls; a few tries settle it.
  for (int Try = 0; Try < 3 && Result == ERROR_BUFFER_OVERFLOW; ++Try) {
    Buffer.resize(Size);
    Result = GetAdaptersAddresses(AF_INET, Flags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(Buffer.data()), &Size);
  }
  if (Result != NO_ERROR) return Found;
  for (auto* Adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(Buffer.data());
       Adapter != nullptr; Adapter = Adapter->Next) {
    if (Adapter->OperStatus != IfOperStatusUp ||
        Adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK)
      continue;
    for (auto* Unicast = Adapter->FirstUnicastAddress; Unicast != nullptr;
         Unicast = Unicast->Next) {
      const SOCKADDR* Raw = Unicast->Address.lpSockaddr;
      if (Raw == nullptr || Raw->sa_family != AF_INET) continue;
      const UINT8 PrefixLength = Unicast->OnLinkPrefixLength;
      if (PrefixLength == 0 || PrefixLength >= 32) continue;
      sockaddr_in Broadcast = *reinterpret_cast<const sockaddr_in*>(Raw);
      const uint32_t HostBits = 0xFFFFFFFFu >> PrefixLength;
      Broadcast.sin_addr.s_addr = htonl(ntohl(Broadcast.sin_addr.s_addr) | HostBits);
      std::string Text = AddressText(Broadcast);
      if (!Text.empty() && std::find(Found.begin(), Found.end(), Text) == Found.end())
        Found.push_back(std::move(Text));
    }
  }
  return Found;
}

std::string ResolveIpv4(const std::string& Host) {
  NetInit();
  std::wstring WideHost;
  if (Host.empty() || !win32::ToWide(Host, WideHost)) return {};
  ADDRINFOW Hints{};
  Hints.ai_family = AF_INET;
  Hints.ai_socktype = SOCK_DGRAM;
  ADDRINFOW* Result = nullptr;
  if (GetAddrInfoW(WideHost.c_str(), nullptr, &Hints, &Result) != 0) return {};
  std::string Text;
  if (Result != nullptr && Result->ai_addr != nullptr)
    Text = AddressText(*reinterpret_cast<const sockaddr_in*>(Result->ai_addr));
  FreeAddrInfoW(Result);
  return Text;
}

}  // namespace pondix::platform
