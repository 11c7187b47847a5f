// Discovery datagrams come from anyone on the subnet. The decoder must take
// exactly what the layout says and nothing else, and what it accepts must
// encode back to the very bytes it came from (up to the run, when one
// follows the name).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "net/protocol.h"

namespace {

void Fail(const char* What) {
  std::fprintf(stderr, "datagram_fuzz: %s\n", What);
  std::abort();
}

void Require(bool Condition, const char* What) {
  if (!Condition) Fail(What);
}

// The acceptance rule written out once more, independently of the decoder.
bool ShouldAccept(const uint8_t* Data, size_t Size) {
  static const uint8_t Magic[4] = {0x51, 0x5A, 0x34, 0x4B};
  return Size >= pondix::DatagramHeaderSize && std::memcmp(Data, Magic, 4) == 0 &&
         Data[4] >= pondix::dgHello && Data[4] <= pondix::dgBye &&
         Size >= pondix::DatagramHeaderSize + Data[15];
}

void CheckDecode(const uint8_t* Data, size_t Size) {
  using namespace pondix;
  uint8_t Type = 0;
  double ClockTime = 0;
  uint16_t TcpPort = 0;
  std::string Name = "left over from before";
  uint64_t Instance = 99;
  bool Valid = DecodeDatagram(Data, Size, Type, ClockTime, TcpPort, Name, &Instance);
  Require(Valid == ShouldAccept(Data, Size), "accepted or refused against the layout");
  if (!Valid) {
    Require(Name.empty(), "an invalid datagram left a name behind");
    return;
  }
  Require(Type >= dgHello && Type <= dgBye, "type outside 1..3");
  Require(Name.size() <= MaxDatagramNameSize, "name longer than 255 bytes");
  Require(Name.size() <= Size - DatagramHeaderSize, "name longer than the bytes after the header");
  Require(Name.size() == Data[15], "name length differs from its length byte");
  Require(TcpPort == uint16_t(Data[13] | (Data[14] << 8)), "port read from the wrong bytes");

  // The run: the eight bytes after the name when there are as many, else none.
  const size_t After = DatagramHeaderSize + Name.size();
  const uint64_t Sent = Size - After >= DatagramInstanceSize ? GetU64(Data + After) : 0;
  Require(Instance == Sent, "run read from the wrong bytes");

  // The clock may be any bit pattern, NaNs included, so compare bytes.
  std::string Again = EncodeDatagramAt(Type, TcpPort, Name, ClockTime, Instance);
  Require(Again.size() == After + (Instance ? DatagramInstanceSize : 0), "re-encoded size");
  Require(std::memcmp(Again.data(), Data, Again.size()) == 0, "re-encoding differs from input");
}

// The other direction: any name, any clock bits, through the encoder and back.
void CheckEncode(const uint8_t* Data, size_t Size) {
  using namespace pondix;
  if (Size < 11) return;
  uint8_t Type = uint8_t(dgHello + Data[0] % 3);
  uint16_t TcpPort = uint16_t(Data[1] | (Data[2] << 8));
  double ClockTime;
  std::memcpy(&ClockTime, Data + 3, sizeof(ClockTime));
  std::string_view Name(reinterpret_cast<const char*>(Data + 11), Size - 11);

  // Half the runs are 0, which sends the older layout.
  const uint64_t Instance = Data[0] & 0x80 ? GetU64(Data + 3) ^ uint64_t(Size) : 0;
  std::string Bytes = EncodeDatagramAt(Type, TcpPort, Name, ClockTime, Instance);
  std::string_view Sent = Name.substr(0, MaxDatagramNameSize);  // a longer name is cut
  Require(Bytes.size() == DatagramHeaderSize + Sent.size() + (Instance ? DatagramInstanceSize : 0),
          "encoded size");
  Require(std::memcmp(Bytes.data() + 5, Data + 3, 8) == 0, "clock bytes changed on encoding");

  uint8_t GotType = 0;
  double GotClock = 0;
  uint16_t GotPort = 0;
  std::string GotName;
  uint64_t GotInstance = 99;
  Require(DecodeDatagram(Bytes.data(), Bytes.size(), GotType, GotClock, GotPort, GotName,
                         &GotInstance),
          "an encoded datagram does not decode");
  Require(GotType == Type && GotPort == TcpPort && GotName == Sent && GotInstance == Instance,
          "fields changed on the way");
  Require(std::memcmp(&GotClock, &ClockTime, sizeof(ClockTime)) == 0, "clock bits changed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  CheckDecode(Data, Size);
  CheckEncode(Data, Size);
  return 0;
}
