#include "net/discovery.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/captions.h"
#include "net/protocol.h"
#include "platform/clock.h"

namespace pondix {

TDiscoveryThread::TDiscoveryThread(std::string Name, uint16_t UdpPort, uint16_t TcpPort,
                                   TPeerCallback OnPeerJoined, TPeerCallback OnPeerLeft,
                                   std::shared_ptr<const TGroupKey> Group,
                                   std::vector<TStaticPeer> StaticPeers,
                                   TPeerCallback OnPeerHeard, bool Broadcast)
    : Name(std::move(Name)),
      Instance(NewRunInstance()),
      UdpPort(UdpPort),
      TcpPort(TcpPort),
      OnPeerJoined(std::move(OnPeerJoined)),
      OnPeerLeft(std::move(OnPeerLeft)),
      OnPeerHeard(std::move(OnPeerHeard)),
      BroadcastAddress{"255.255.255.255", UdpPort},
      Group(std::move(Group)),
      StaticPeers(std::move(StaticPeers)),
      Broadcast(Broadcast) {
  // Opened here, so that a port held by another program is told before
  // the program says it is ready (and before any stop).
  Socket = platform::TUdpSocket::Open(UdpPort);
  if (!Socket) {
    WriteLine(TimedCaption(CaptionError,
                           {"UDP port " + std::to_string(UdpPort) +
                            " is held by another program: this computer neither finds nor is "
                            "found by its peers. Give every peer another port with --udp-port"}),
              clLightRed, lkError);
  }
  Thread = std::make_unique<platform::TWorkerThread>([this] { Execute(); });
}

TDiscoveryThread::~TDiscoveryThread() {
  Terminate();
  WaitFor();
}

void TDiscoveryThread::WaitFor() {
  if (Thread) Thread->Join();
}

void TDiscoveryThread::SendBye() {
  // Once gone, stay gone: a reply or hello after the bye would put this peer
  // back into the others' tables for another PeerTimeoutMs.
  Leaving = true;
  std::vector<platform::TEndpoint> Last;
  {
    std::lock_guard<std::mutex> Hold(SocketLock);
    Last = Targets;
  }
  if (Last.empty() && Broadcast) Last.push_back(BroadcastAddress);
  for (const platform::TEndpoint& Target : Last) SendDatagram(dgBye, Target);
}

std::vector<std::string> TDiscoveryThread::HelloTargets() {
  std::lock_guard<std::mutex> Hold(SocketLock);
  std::vector<std::string> Texts;
  for (const platform::TEndpoint& Target : Targets) {
    Texts.push_back(Target.Port == UdpPort ? Target.Address
                                           : Target.Address + ":" + std::to_string(Target.Port));
  }
  return Texts;
}

void TDiscoveryThread::Announce() {
  // On Linux the limited broadcast leaves by the default route alone (a VPN,
  // say); each interface's own broadcast reaches its subnet whatever the
  // routes. Read again each time: links come and go (roaming, a cable).
  std::vector<platform::TEndpoint> Now;
  auto Add = [&Now](platform::TEndpoint Target) {
    for (const platform::TEndpoint& Known : Now) {
      if (Known.Address == Target.Address && Known.Port == Target.Port) return;
    }
    Now.push_back(std::move(Target));
  };
  if (Broadcast) {
    Add(BroadcastAddress);
    for (std::string& Address : platform::InterfaceBroadcastAddresses())
      Add({std::move(Address), UdpPort});
  }
  for (const TStaticPeer& Peer : StaticPeers) {
    std::string Address = platform::ResolveIpv4(Peer.Host);
    if (!Address.empty()) Add({std::move(Address), Peer.UdpPort});
  }
  {
    std::lock_guard<std::mutex> Hold(SocketLock);
    Targets = Now;
  }
  for (const platform::TEndpoint& Target : Now) SendDatagram(dgHello, Target);
}

int TDiscoveryThread::PeerCount() {
  std::lock_guard<platform::TSpinLock> Hold(PeersLock);
  return int(Peers.size());
}

TPeerInfoDynArray TDiscoveryThread::GetPeers() {
  std::lock_guard<platform::TSpinLock> Hold(PeersLock);
  return Peers;
}

bool TDiscoveryThread::IsKnownAddress(const std::string& Address) {
  std::lock_guard<platform::TSpinLock> Hold(PeersLock);
  for (const TPeerInfo& Peer : Peers) {
    if (Peer.Address == Address) return true;
  }
  return false;
}

void TDiscoveryThread::Execute() {
  // Without a socket (the port is held) there is nothing to do.
  if (!Socket) return;
  Announce();
  // Announcements and expiry follow the clock, so a busy network cannot hold
  // them back; on a quiet one they come every ten idle waits as before.
  int64_t NextAnnounce = platform::TickMs() + AnnounceIntervalMs;
  int64_t LastExpiry = platform::TickMs();
  std::vector<char> Buffer(DatagramBufferSize);
  while (!Terminated) {
    // A failure in one datagram or in a callback costs that datagram (or
    // that expiry pass) only; discovery goes on.
    try {
      if (Socket->WaitReadable(DiscoveryWaitMs)) {
        platform::TEndpoint Source;
        int Count = Socket->Receive(Buffer.data(), Buffer.size(), Source);
        if (Count > 0 && !Leaving) HandleDatagram(Buffer.data(), size_t(Count), Source);
      }
      int64_t Now = platform::TickMs();
      if (Now >= NextAnnounce) {
        NextAnnounce = Now + AnnounceIntervalMs;
        Announce();
      }
      if (Now - LastExpiry >= DiscoveryWaitMs) {
        LastExpiry = Now;
        ExpirePeers(Now);
        if (Group) ForgetOldClocks();
      }
    } catch (const std::exception& Error) {
      WriteLine(FormatCaption(CaptionError, {Error.what()}), clLightRed, lkError);
    }
  }
}

void TDiscoveryThread::HandleDatagram(const char* Data, size_t Count,
                                      const platform::TEndpoint& Source) {
  uint8_t Type = 0;
  double ClockTime = 0;
  uint16_t PeerTcpPort = 0;
  std::string PeerName;
  uint64_t PeerInstance = 0;
  if (!Decode(Data, Count, Source, Type, ClockTime, PeerTcpPort, PeerName, PeerInstance)) return;
  // Our own broadcasts come back to us. Every one of ours carries our run,
  // so a datagram without one is an older peer's, whatever its name.
  if (PeerInstance == Instance) return;
  if (Group && !TakeClock(PeerName, PeerInstance, ClockTime)) return;  // played again: not a word
  if (PeerName == Name && Type != dgBye && WarnedSameName.insert(Source.Address).second)
    WriteLine(TimedCaption(CaptionSameName, {Source.Address, Name}), clYellow, lkWarning);
  switch (Type) {
    case dgHello:
      // The reply first: a newcomer should know us before our sync run,
      // started on its arrival, reaches it with a request.
      SendDatagram(dgReply, Source);
      AddOrUpdatePeer(PeerName, PeerInstance, Source.Address, PeerTcpPort, ClockTime);
      break;
    case dgReply:
      AddOrUpdatePeer(PeerName, PeerInstance, Source.Address, PeerTcpPort, ClockTime);
      break;
    case dgBye:
      RemoveByBye(PeerName, PeerInstance, Source.Address, PeerTcpPort);
      break;
  }
}

bool TDiscoveryThread::Decode(const char* Data, size_t Count, const platform::TEndpoint& Source,
                              uint8_t& Type, double& ClockTime, uint16_t& PeerTcpPort,
                              std::string& PeerName, uint64_t& PeerInstance) {
  if (!Group)
    return DecodeDatagram(Data, Count, Type, ClockTime, PeerTcpPort, PeerName, &PeerInstance);
  switch (DecodePrivateDatagram(Data, Count, Group->DatagramKey, NowUtc(), Type, ClockTime,
                                PeerTcpPort, PeerName, &PeerInstance)) {
    case dcValid:
      return true;
    case dcForeign:
      return false;
    case dcBadTag:
      // One line per address: a peer of another group announces itself
      // every few seconds.
      if (WarnedKey.insert(Source.Address).second)
        WriteLine(TimedCaption(CaptionOtherKey, {Source.Address}), clLightRed, lkWarning);
      return false;
    case dcOffClock: {
      if (WarnedClock.insert(Source.Address).second) {
        // Clamped: a sealed datagram may still carry any double.
        double Ahead = (ClockTime - NowUtc()) * 86400.0;
        Ahead = std::isnan(Ahead) ? 0 : std::clamp(Ahead, -1e12, 1e12);
        WriteLine(TimedCaption(CaptionOffClock,
                               {Source.Address, int64_t(std::llround(std::fabs(Ahead))),
                                Ahead > 0 ? "ahead" : "behind", int64_t(MaxDatagramClockSkewSec)}),
                  clLightRed, lkWarning);
      }
      return false;
    }
  }
  return false;
}

bool TDiscoveryThread::TakeClock(const std::string& PeerName, uint64_t PeerInstance,
                                 double ClockTime) {
  auto [Last, First] = LastClock.try_emplace(TRunKey(PeerName, PeerInstance), ClockTime);
  if (First) return true;
  if (!(ClockTime > Last->second)) return false;
  Last->second = ClockTime;
  return true;
}

void TDiscoveryThread::ForgetOldClocks() {
  // Older than the clock check lets in: no datagram can be taken at or
  // below such a clock anyway.
  const double Oldest = NowUtc() - 2 * MaxDatagramClockSkewSec / 86400.0;
  std::erase_if(LastClock, [Oldest](const auto& Entry) { return Entry.second < Oldest; });
}

namespace {

// The entry a datagram speaks for: the same run; else the same name at the
// same address and port (that computer restarted, or an older peer); else,
// for an older peer only, the same name anywhere (it moved). Two runs of one
// name at two addresses are two peers.
TPeerInfo* FindPeer(TPeerInfoDynArray& Peers, const std::string& PeerName, uint64_t PeerInstance,
                    const std::string& Address, uint16_t Port) {
  if (PeerInstance != 0) {
    for (TPeerInfo& Peer : Peers) {
      if (Peer.Instance == PeerInstance) return &Peer;
    }
  }
  for (TPeerInfo& Peer : Peers) {
    if (Peer.Name == PeerName && Peer.Address == Address && Peer.Port == Port) return &Peer;
  }
  if (PeerInstance == 0) {
    for (TPeerInfo& Peer : Peers) {
      if (Peer.Instance == 0 && Peer.Name == PeerName) return &Peer;
    }
  }
  return nullptr;
}

}  // namespace

void TDiscoveryThread::AddOrUpdatePeer(const std::string& PeerName, uint64_t PeerInstance,
                                       const std::string& Address, uint16_t Port,
                                       double ClockTime) {
  TPeerInfo Current;
  bool Known = false;
  {
    std::lock_guard<platform::TSpinLock> Hold(PeersLock);
    if (TPeerInfo* Peer = FindPeer(Peers, PeerName, PeerInstance, Address, Port)) {
      Peer->LastSeen = platform::TickMs();
      Peer->ClockTime = ClockTime;
      Peer->Address = Address;
      Peer->Port = Port;
      Peer->Name = PeerName;
      Peer->Instance = PeerInstance;
      Current = *Peer;
      Known = true;
    } else {
      Current = TPeerInfo{PeerName, Address, Port, platform::TickMs(), ClockTime, PeerInstance};
      Peers.push_back(Current);
    }
  }
  if (!Known) {
    if (OnPeerJoined) OnPeerJoined(Current);
  } else if (OnPeerHeard) {
    OnPeerHeard(Current);
  }
}

void TDiscoveryThread::RemoveByBye(const std::string& PeerName, uint64_t PeerInstance,
                                   const std::string& Address, uint16_t Port) {
  std::lock_guard<platform::TSpinLock> Hold(PeersLock);
  TPeerInfo* Found = FindPeer(Peers, PeerName, PeerInstance, Address, Port);
  if (!Found) return;
  // Only the peer itself may say it leaves: a bye from another address is
  // a forgery or a stale namesake.
  if (Found->Address != Address) return;
  TPeerInfo Left = *Found;
  Peers.erase(Peers.begin() + (Found - Peers.data()));
  if (OnPeerLeft) OnPeerLeft(Left);
}

void TDiscoveryThread::ExpirePeers(int64_t Now) {
  std::lock_guard<platform::TSpinLock> Hold(PeersLock);
  for (size_t i = Peers.size(); i-- > 0;) {
    if (Now - Peers[i].LastSeen > PeerTimeoutMs) {
      TPeerInfo Left = Peers[i];
      Peers.erase(Peers.begin() + std::ptrdiff_t(i));
      if (OnPeerLeft) OnPeerLeft(Left);
    }
  }
}

void TDiscoveryThread::SendDatagram(uint8_t Type, const platform::TEndpoint& Target) {
  std::string Bytes = Group
                          ? EncodePrivateDatagram(Type, TcpPort, Name, Group->DatagramKey, Instance)
                          : EncodeDatagram(Type, TcpPort, Name, Instance);
  std::lock_guard<std::mutex> Hold(SocketLock);
  // Tested here, under the lock SendBye sends with: a reply or hello that
  // passed an earlier test while the bye went out is dropped, not sent after it.
  if (Leaving && Type != dgBye) return;
  if (Socket) Socket->SendTo(Bytes.data(), Bytes.size(), Target);
}

}  // namespace pondix
