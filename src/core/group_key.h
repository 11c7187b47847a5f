// The key of a private group: derived from the passphrase every peer of the
// group shares, once at start. The passphrase itself is never kept.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace pondix {

constexpr size_t GroupKeySize = 32;
using TKeyBytes = std::array<uint8_t, GroupKeySize>;

// The derived keys. Shared read-only by the workers (std::shared_ptr<const>);
// wiped when the last holder lets go.
struct TGroupKey {
  TKeyBytes DatagramKey{};  // HMAC-SHA256 of the discovery datagrams
  TKeyBytes TlsKey{};       // the external pre-shared key of every connection
  // 8 lower-case hex digits of SHA-256 of the master key: the same on every
  // peer of the group, so that users can compare; says nothing of the key.
  std::string Fingerprint;

  TGroupKey() = default;
  TGroupKey(const TGroupKey&) = delete;
  TGroupKey& operator=(const TGroupKey&) = delete;
  ~TGroupKey();
};

// scrypt (N = 2^15, r = 8, p = 1, GroupKeySalt) gives the 32-byte master
// key; HKDF-SHA256 gives each sub-key from it. Takes about 0.2 s. Throws
// platform::TError when the crypto library fails; the message never holds
// key material.
std::shared_ptr<const TGroupKey> DeriveGroupKey(std::string_view Passphrase);

// The master key alone, for the derivation's fixed vectors.
TKeyBytes DeriveMasterKey(std::string_view Passphrase);

extern const std::string_view GroupKeySalt;

}  // namespace pondix
