// Finds the other peers by UDP: hellos go to the limited broadcast, to the
// directed broadcast of every interface and to the peers named on the
// command line; keeps the table of known peers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/group_key.h"
#include "core/types.h"
#include "platform/socket.h"
#include "platform/spin_lock.h"
#include "platform/thread.h"

namespace pondix {

// Owned by the application; its thread starts at construction. Callbacks run
// on the discovery thread: OnPeerJoined after the table lock is released,
// OnPeerLeft with it held (so it must not call PeerCount or GetPeers), and
// OnPeerHeard, after the lock is released, for each hello or reply from a
// peer already in the table (several every few seconds: it must be cheap).
class TDiscoveryThread {
 public:
  using TPeerCallback = std::function<void(const TPeerInfo& Peer)>;

  static constexpr int DiscoveryWaitMs = 512;
  static constexpr int AnnounceIdleWaits = 10;
  static constexpr int64_t AnnounceIntervalMs = int64_t(DiscoveryWaitMs) * AnnounceIdleWaits;
  static constexpr int64_t PeerTimeoutMs = 15000;
  static constexpr size_t DatagramBufferSize = 65536;

  // With Group, every datagram is the private group's (sealed with its key,
  // checked against it and our clock); without, the open mode's. StaticPeers
  // get every hello by unicast too, their names resolved again each time
  // (with Broadcast false, the only hellos).
  TDiscoveryThread(std::string Name, uint16_t UdpPort, uint16_t TcpPort,
                   TPeerCallback OnPeerJoined = nullptr, TPeerCallback OnPeerLeft = nullptr,
                   std::shared_ptr<const TGroupKey> Group = nullptr,
                   std::vector<TStaticPeer> StaticPeers = {},
                   TPeerCallback OnPeerHeard = nullptr, bool Broadcast = true);
  ~TDiscoveryThread();  // terminates, waits for the thread, closes the socket
  TDiscoveryThread(const TDiscoveryThread&) = delete;
  TDiscoveryThread& operator=(const TDiscoveryThread&) = delete;

  // Sends a departure wherever the last hello went; any thread. Nothing
  // without a socket. From then on the thread neither answers nor announces.
  void SendBye();
  // Where the last hello went, as "address" or "address:port" when the port
  // is not UdpPort; empty before the first. Any thread; takes SocketLock.
  std::vector<std::string> HelloTargets();
  // Takes PeersLock.
  int PeerCount();
  // A copy of the table, in the order peers were first heard. Takes PeersLock.
  TPeerInfoDynArray GetPeers();
  // True when Address is the address of a peer in the table. Takes PeersLock.
  bool IsKnownAddress(const std::string& Address);
  // This run's number, sent in every datagram: what tells our own datagrams
  // from those of another computer that goes by the same name.
  uint64_t RunInstance() const { return Instance; }

  // The thread notices within one pass (about DiscoveryWaitMs).
  void Terminate() { Terminated = true; }
  void WaitFor();

 private:
  void Execute();
  void HandleDatagram(const char* Data, size_t Count, const platform::TEndpoint& Source);
  // The fields of a datagram this peer takes; false for one it drops.
  bool Decode(const char* Data, size_t Count, const platform::TEndpoint& Source, uint8_t& Type,
              double& ClockTime, uint16_t& PeerTcpPort, std::string& PeerName,
              uint64_t& PeerInstance);
  void AddOrUpdatePeer(const std::string& PeerName, uint64_t PeerInstance,
                       const std::string& Address, uint16_t Port, double ClockTime);
  void RemoveByBye(const std::string& PeerName, uint64_t PeerInstance, const std::string& Address,
                   uint16_t Port);
  void ExpirePeers(int64_t Now);
  void SendDatagram(uint8_t Type, const platform::TEndpoint& Target);
  // Reads the interfaces and resolves the static peers again, then says
  // hello to each target; the discovery thread only.
  void Announce();

  const std::string Name;
  const uint64_t Instance;
  const uint16_t UdpPort;
  const uint16_t TcpPort;
  const TPeerCallback OnPeerJoined;
  const TPeerCallback OnPeerLeft;
  const TPeerCallback OnPeerHeard;
  const platform::TEndpoint BroadcastAddress;
  const std::shared_ptr<const TGroupKey> Group;
  const std::vector<TStaticPeer> StaticPeers;
  // False: hellos go to StaticPeers alone, never onto a network (a test's
  // discovery on loopback).
  const bool Broadcast;

  // Addresses already named in a warning line; the discovery thread only.
  std::set<std::string> WarnedKey;
  std::set<std::string> WarnedClock;
  std::set<std::string> WarnedSameName;

  // In a private group: true when a datagram of PeerName's run PeerInstance
  // with ClockTime is newer than the last one taken from that run, which it
  // then becomes. A sealed datagram played again (from any address) is not,
  // and is dropped; so the address of a peer moves only with a fresher
  // datagram. By run, not name alone: two computers of one name each keep
  // their own clock.
  using TRunKey = std::pair<std::string, uint64_t>;
  bool TakeClock(const std::string& PeerName, uint64_t PeerInstance, double ClockTime);
  // Forgets the clocks that no datagram could pass the clock check with any
  // more; the discovery thread only.
  void ForgetOldClocks();
  // The clock of the last datagram taken from each run, also after the
  // peer has left (a bye replayed after the peer's return, or a hello
  // after its bye, is older); the discovery thread only.
  std::map<TRunKey, double> LastClock;

  // Sends go out from the thread and from SendBye; the socket is opened
  // before the thread starts and stays until the object goes.
  std::mutex SocketLock;  // guards sends on Socket, and Targets
  std::unique_ptr<platform::TUdpSocket> Socket;
  std::vector<platform::TEndpoint> Targets;  // where the last hello went

  platform::TSpinLock PeersLock;
  TPeerInfoDynArray Peers;  // guarded by PeersLock

  std::atomic<bool> Terminated{false};
  std::atomic<bool> Leaving{false};
  std::unique_ptr<platform::TWorkerThread> Thread;  // last: starts once all else is set
};

}  // namespace pondix
