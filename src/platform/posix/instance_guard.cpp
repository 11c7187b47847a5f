#include "platform/instance_guard.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/sha256.h"

namespace pondix::platform {

// An abstract Unix-domain socket bound to the guard's name: the name is taken
// while the socket is open and the kernel frees it when the process ends.
struct TInstanceGuard::TImpl {
  int Socket = -1;
  ~TImpl() {
    if (Socket >= 0) close(Socket);
  }
};

std::unique_ptr<TInstanceGuard> TInstanceGuard::Acquire(const std::string& Name,
                                                        TResult& Result) {
  sockaddr_un Address{};
  Address.sun_family = AF_UNIX;
  std::string Key = Name;
  const size_t Room = sizeof(Address.sun_path) - 1;  // the leading NUL
  if (Key.size() > Room) {
    // Long names keep a readable head and a digest of the whole.
    TSha256 Hash;
    Hash.Update(Name.data(), Name.size());
    std::string Digest = DigestHex(Hash.Final());
    Key = Name.substr(0, Room - Digest.size() - 1) + "#" + Digest;
  }
  memcpy(Address.sun_path + 1, Key.data(), Key.size());
  socklen_t Length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + Key.size());

  auto Impl = std::make_unique<TImpl>();
  Impl->Socket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Impl->Socket < 0) {
    Result = igUnavailable;
    return nullptr;
  }
  if (bind(Impl->Socket, reinterpret_cast<sockaddr*>(&Address), Length) != 0) {
    Result = errno == EADDRINUSE ? igAlreadyHeld : igUnavailable;
    return nullptr;
  }
  Result = igAcquired;
  std::unique_ptr<TInstanceGuard> Guard(new TInstanceGuard());
  Guard->Impl = std::move(Impl);
  return Guard;
}

TInstanceGuard::~TInstanceGuard() = default;

}  // namespace pondix::platform
