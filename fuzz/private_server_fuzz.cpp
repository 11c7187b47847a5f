// The first bytes a private group's server reads come from anyone who can
// connect. Whatever they are, the handshake must fail without the group's
// key, end when the bytes end, and send back nothing but handshake and
// alert records: never a record that could carry content.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/group_key.h"
#include "net/tls.h"
#include "platform/socket.h"

namespace {

void Require(bool Condition, const char* What) {
  if (Condition) return;
  std::fprintf(stderr, "private_server_fuzz: %s\n", What);
  std::abort();
}

// A connection whose peer sent Input and then closed; what the server sends
// is kept in Output.
class TScriptedConnection final : public pondix::platform::TConnection {
 public:
  TScriptedConnection(const uint8_t* Data, size_t Size, std::string& Output)
      : Input(reinterpret_cast<const char*>(Data), Size), Output(Output) {}
  const std::string& RemoteAddress() const override { return Address; }
  void SetTimeouts(int, int) override {}
  bool ReceiveExact(void* Buffer, size_t Size) override {
    if (Size == 0 || Input.size() - Taken < Size) return false;
    return ReceiveSome(Buffer, Size) == Size;
  }
  size_t ReceiveSome(void* Buffer, size_t Size) override {
    // In small and uneven pieces, as a network delivers them.
    const size_t Count = std::min({Size, Input.size() - Taken, size_t(1 + Taken % 7)});
    std::memcpy(Buffer, Input.data() + Taken, Count);
    Taken += Count;
    return Count;
  }
  bool PeerEnded() const override { return Taken == Input.size(); }
  bool ReadableNow() const override { return true; }  // bytes, or the end of them
  bool SendAll(const void* Data, size_t Size) override {
    Output.append(static_cast<const char*>(Data), Size);
    return true;
  }
  void Shutdown() override {}
  void ShutdownSend() override {}

 private:
  const std::string Address = "10.0.0.5";
  const std::string Input;
  size_t Taken = 0;
  std::string& Output;
};

const pondix::TTlsContext& Group() {
  static const pondix::TTlsContext* Context = [] {
    pondix::TGroupKey Key;
    Key.TlsKey.fill(0x5C);
    return new pondix::TTlsContext(Key);
  }();
  return *Context;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  std::string Output;
  std::unique_ptr<pondix::platform::TConnection> Connection =
      std::make_unique<TScriptedConnection>(Data, Size, Output);
  pondix::platform::TConnection* Plain = Connection.get();
  Require(!Group().Accept(Connection, 20000), "a handshake passed without the key");
  Require(Connection.get() == Plain, "the plain connection was not handed back");
  for (size_t At = 0; At < Output.size();) {
    Require(Output.size() - At >= 5, "a cut record was sent");
    const uint8_t Type = uint8_t(Output[At]);
    Require(Type == 0x15 || Type == 0x16, "a record other than handshake or alert was sent");
    At += 5 + (size_t(uint8_t(Output[At + 3])) << 8 | uint8_t(Output[At + 4]));
    Require(At <= Output.size(), "a record longer than what was sent");
  }
  return 0;
}
