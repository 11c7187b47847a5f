#include "black_hole.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace pondix::testing {

namespace {

// A connect the full queue leaves unanswered gives up after this; one that
// the queue takes completes within it.
constexpr int ProbeMs = 500;
// A queue of 0 holds one connection on Linux; more tries are for systems
// that count otherwise.
constexpr int MaxFillers = 16;

#ifdef _WIN32
using TSocket = SOCKET;
constexpr TSocket NoSocket = INVALID_SOCKET;
void CloseSocket(TSocket Socket) { closesocket(Socket); }
#else
using TSocket = int;
constexpr TSocket NoSocket = -1;
void CloseSocket(TSocket Socket) { close(Socket); }
#endif

}  // namespace

TBlackHole::TBlackHole() {
#ifdef _WIN32
  // Counted by the system; the program's own sockets keep it started too.
  WSADATA Data;
  if (WSAStartup(MAKEWORD(2, 2), &Data) != 0) return;
#endif
  const TSocket Socket = socket(AF_INET, SOCK_STREAM, 0);
  if (Socket == NoSocket) return;
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Size = sizeof(Address);
  if (bind(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) != 0 ||
      listen(Socket, 0) != 0 ||
      getsockname(Socket, reinterpret_cast<sockaddr*>(&Address), &Size) != 0) {
    CloseSocket(Socket);
    return;
  }
  Listener = intptr_t(Socket);
  BoundPort = ntohs(Address.sin_port);
  // Connections the queue takes, until one it does not.
  while (Fillers.size() < MaxFillers) {
    auto Filler = platform::ConnectTcp("127.0.0.1", BoundPort, ProbeMs);
    if (!Filler) break;
    Fillers.push_back(std::move(Filler));
  }
}

TBlackHole::~TBlackHole() {
  Fillers.clear();
  if (Listener != -1) CloseSocket(TSocket(Listener));
}

}  // namespace pondix::testing
