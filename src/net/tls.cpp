#include "net/tls.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/error.h"

namespace pondix {

struct TTlsContext::TSecret {
  TKeyBytes Key{};
  ~TSecret() { OPENSSL_cleanse(Key.data(), Key.size()); }
};

namespace {

// Sent in clear in every ClientHello: the same for every group, so it tells
// an onlooker nothing but that this is a Pondix connection.
constexpr std::string_view PskIdentity = "pondix group";
constexpr unsigned char Aes128GcmSha256[2] = {0x13, 0x01};
// Records are gathered up to this size before they go to the network, so
// that a large send costs one system call per this many bytes.
constexpr size_t SendBatchSize = 65536;
constexpr int ReadBufferSize = 65536;
constexpr char HandshakeRecord = 0x16;  // the content type of a TLS handshake record

const TTlsContext::TSecret* SecretOf(SSL* Ssl) {
  return static_cast<const TTlsContext::TSecret*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(Ssl)));
}

// A session holding only the pre-shared key, made fresh for each handshake.
SSL_SESSION* NewPskSession(SSL* Ssl) {
  const SSL_CIPHER* Cipher = SSL_CIPHER_find(Ssl, Aes128GcmSha256);
  const TTlsContext::TSecret* Secret = SecretOf(Ssl);
  SSL_SESSION* Session = Cipher && Secret ? SSL_SESSION_new() : nullptr;
  if (Session &&
      (SSL_SESSION_set1_master_key(Session, Secret->Key.data(), Secret->Key.size()) != 1 ||
       SSL_SESSION_set_cipher(Session, Cipher) != 1 ||
       SSL_SESSION_set_protocol_version(Session, TLS1_3_VERSION) != 1)) {
    SSL_SESSION_free(Session);
    Session = nullptr;
  }
  return Session;
}

int UsePskSession(SSL* Ssl, const EVP_MD* Digest, const unsigned char** Id, size_t* IdSize,
                  SSL_SESSION** Session) {
  *Session = nullptr;
  const SSL_CIPHER* Cipher = SSL_CIPHER_find(Ssl, Aes128GcmSha256);
  if (!Cipher || (Digest && Digest != SSL_CIPHER_get_handshake_digest(Cipher))) return 1;
  *Session = NewPskSession(Ssl);
  if (!*Session) return 0;
  *Id = reinterpret_cast<const unsigned char*>(PskIdentity.data());
  *IdSize = PskIdentity.size();
  return 1;
}

int FindPskSession(SSL* Ssl, const unsigned char* Id, size_t IdSize, SSL_SESSION** Session) {
  *Session = nullptr;
  if (std::string_view(reinterpret_cast<const char*>(Id), IdSize) != PskIdentity) return 1;
  *Session = NewPskSession(Ssl);
  return *Session ? 1 : 0;
}

// The secure connection; its records travel through the inner connection,
// whose time-outs and shutdown stay as they are.
class TTlsConnection final : public platform::TConnection {
 public:
  TTlsConnection(std::unique_ptr<platform::TConnection> Inner) : Inner(std::move(Inner)) {}
  ~TTlsConnection() override { SSL_free(Ssl); }
  TTlsConnection(const TTlsConnection&) = delete;
  TTlsConnection& operator=(const TTlsConnection&) = delete;

  bool Handshake(SSL_CTX* Context, int HandshakeMs, bool AsServer);
  // After a failed handshake: the plain connection, for its owner to close.
  std::unique_ptr<platform::TConnection> ReleaseInner() {
    SSL_free(Ssl);
    Ssl = nullptr;
    Pending.clear();
    return std::move(Inner);
  }

  const std::string& RemoteAddress() const override { return Inner->RemoteAddress(); }
  void SetTimeouts(int SendMs, int IdleMs) override {
    SendTimeoutMs = SendMs;
    ReceiveIdleMs = IdleMs;
    Inner->SetTimeouts(SendMs, IdleMs);
  }
  bool ReceiveExact(void* Buffer, size_t Size) override {
    if (Size == 0) return false;
    char* Bytes = static_cast<char*>(Buffer);
    while (Size > 0) {
      const size_t Count = ReceiveSome(Bytes, Size);
      if (Count == 0) return false;
      Bytes += Count;
      Size -= Count;
    }
    return true;
  }
  size_t ReceiveSome(void* Buffer, size_t Size) override {
    char* Bytes = static_cast<char*>(Buffer);
    size_t Count = 0;
    if (Size == 0 || Failed || !ReadRecord(Bytes, Size, Count)) return 0;
    // A read gives one record (16 KiB at most); the records that have
    // arrived behind it are taken too, so that a caller asking for more
    // gets it in one call, as from a plain connection. The sender sends
    // whole records, so their rest is on its way.
    for (size_t More = 0; Count < Size && SSL_has_pending(Ssl) == 1; Count += More) {
      if (!ReadRecord(Bytes + Count, Size - Count, More)) break;  // the next call reports it
    }
    return Count;
  }
  bool PeerEnded() const override { return Closed || Inner->PeerEnded(); }
  bool ReadableNow() const override {
    return Closed || Failed || (Ssl && SSL_has_pending(Ssl) == 1) || Inner->ReadableNow();
  }
  bool SendAll(const void* Data, size_t Size) override {
    if (Failed) return false;
    size_t Written = 0;
    if (Size > 0 && SSL_write_ex(Ssl, Data, Size, &Written) != 1) {
      Fail();
      return false;
    }
    return Flush();
  }
  void Shutdown() override { Inner->Shutdown(); }
  void ShutdownSend() override {
    if (!Failed) SSL_shutdown(Ssl);  // close_notify; receiving goes on
    Flush();
    Inner->ShutdownSend();
  }

  // One SSL read; false (the connection failed or was closed) when nothing came.
  bool ReadRecord(char* Into, size_t Size, size_t& Count) {
    if (SSL_read_ex(Ssl, Into, Size, &Count) == 1) return true;
    if (SSL_get_error(Ssl, 0) == SSL_ERROR_ZERO_RETURN) Closed = true;
    Fail();
    Count = 0;
    return false;
  }

  // The BIO's side.
  bool Write(const char* Data, size_t Size) {
    Pending.append(Data, Size);
    return Pending.size() < SendBatchSize || Flush();
  }
  bool Flush() {
    if (Pending.empty()) return true;
    const bool Sent = Inner->SendAll(Pending.data(), Pending.size());
    Pending.clear();
    return Sent;
  }
  size_t Read(char* Data, size_t Size) {
    if (!Unread.empty()) {
      const size_t Count = std::min(Size, Unread.size());
      std::memcpy(Data, Unread.data(), Count);
      Unread.erase(0, Count);
      return Count;
    }
    if (HandshakeDeadline != 0) {
      // The whole handshake, not each wait, is bounded.
      const int64_t Left = HandshakeDeadline - platform::TickMs();
      if (Left <= 0) return 0;
      Inner->SetTimeouts(int(std::min<int64_t>(Left, SendTimeoutMs)), int(Left));
    }
    return Inner->ReceiveSome(Data, Size);
  }

 private:
  void Fail() {
    Failed = true;
    ERR_clear_error();  // the thread's error queue would otherwise keep it
  }

  std::unique_ptr<platform::TConnection> Inner;
  SSL* Ssl = nullptr;
  std::string Pending;  // records not yet handed to Inner
  std::string Unread;   // bytes looked at before the library reads them
  int SendTimeoutMs = 30000;
  int ReceiveIdleMs = 30000;
  int64_t HandshakeDeadline = 0;  // tick; 0 once the handshake is over
  bool Failed = false;
  bool Closed = false;  // the peer said close_notify
};

TTlsConnection* ConnectionOf(BIO* Bio) { return static_cast<TTlsConnection*>(BIO_get_data(Bio)); }

int BioWrite(BIO* Bio, const char* Data, size_t Size, size_t* Written) {
  BIO_clear_retry_flags(Bio);
  if (!ConnectionOf(Bio)->Write(Data, Size)) return 0;
  *Written = Size;
  return 1;
}

int BioRead(BIO* Bio, char* Data, size_t Size, size_t* Read) {
  BIO_clear_retry_flags(Bio);
  *Read = ConnectionOf(Bio)->Read(Data, Size);
  return *Read > 0 ? 1 : 0;
}

long BioControl(BIO* Bio, int Command, long, void*) {
  if (Command == BIO_CTRL_FLUSH) return ConnectionOf(Bio)->Flush() ? 1 : 0;
  return 0;
}

const BIO_METHOD* ConnectionBio() {
  static BIO_METHOD* Method = [] {
    BIO_METHOD* Made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pondix peer");
    if (Made) {
      BIO_meth_set_write_ex(Made, BioWrite);
      BIO_meth_set_read_ex(Made, BioRead);
      BIO_meth_set_ctrl(Made, BioControl);
    }
    return Made;
  }();
  return Method;
}

bool TTlsConnection::Handshake(SSL_CTX* Context, int HandshakeMs, bool AsServer) {
  const BIO_METHOD* Method = ConnectionBio();
  Ssl = Method ? SSL_new(Context) : nullptr;
  BIO* Bio = Ssl ? BIO_new(Method) : nullptr;
  if (!Bio) {
    Fail();
    return false;
  }
  BIO_set_data(Bio, this);
  BIO_set_init(Bio, 1);
  SSL_set_bio(Ssl, Bio, Bio);
  SendTimeoutMs = ReceiveIdleMs = HandshakeMs;
  Inner->SetTimeouts(HandshakeMs, HandshakeMs);
  HandshakeDeadline = platform::TickMs() + HandshakeMs;
  bool Done = true;
  if (AsServer) {
    // A client of the group begins with a handshake record. Anything else
    // (a plain command byte) is closed at once, rather than waited on until
    // a whole record header has come.
    char First = 0;
    Done = Read(&First, 1) == 1 && First == HandshakeRecord;
    if (Done) Unread.assign(1, First);
  }
  Done = Done && (AsServer ? SSL_accept(Ssl) : SSL_connect(Ssl)) == 1 && Flush();
  // Only the pre-shared key may have made it: never a certificate, never
  // another version.
  Done = Done && SSL_session_reused(Ssl) == 1 && SSL_version(Ssl) == TLS1_3_VERSION;
  HandshakeDeadline = 0;
  Inner->SetTimeouts(SendTimeoutMs, ReceiveIdleMs);
  if (!Done) Fail();
  return Done;
}

SSL_CTX* NewContext(const SSL_METHOD* Method, TTlsContext::TSecret* Secret) {
  SSL_CTX* Context = SSL_CTX_new(Method);
  if (!Context) return nullptr;
  const bool Ready = SSL_CTX_set_min_proto_version(Context, TLS1_3_VERSION) == 1 &&
                     SSL_CTX_set_max_proto_version(Context, TLS1_3_VERSION) == 1 &&
                     SSL_CTX_set_ciphersuites(Context, "TLS_AES_128_GCM_SHA256") == 1 &&
                     SSL_CTX_set1_groups_list(Context, "X25519:P-256") == 1 &&
                     SSL_CTX_set_app_data(Context, Secret) == 1;
  if (!Ready) {
    SSL_CTX_free(Context);
    return nullptr;
  }
  // Without read-ahead every record costs two receives (header, body).
  SSL_CTX_set_read_ahead(Context, 1);
  SSL_CTX_set_default_read_buffer_len(Context, ReadBufferSize);
  // No resumption: every connection is a full handshake on the group key,
  // with a fresh key share (psk_dhe_ke only; no plain psk_ke).
  SSL_CTX_set_session_cache_mode(Context, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(Context, SSL_OP_NO_TICKET);
  return Context;
}

}  // namespace

TTlsContext::TTlsContext(const TGroupKey& Key) : Secret(std::make_unique<TSecret>()) {
  Secret->Key = Key.TlsKey;
  ServerContext = NewContext(TLS_server_method(), Secret.get());
  ClientContext = NewContext(TLS_client_method(), Secret.get());
  if (!ServerContext || !ClientContext) {
    SSL_CTX_free(ServerContext);
    SSL_CTX_free(ClientContext);
    ERR_clear_error();
    throw platform::TError("Secure connections cannot be set up (TLS library)");
  }
  SSL_CTX_set_num_tickets(ServerContext, 0);
  SSL_CTX_set_psk_find_session_callback(ServerContext, FindPskSession);
  SSL_CTX_set_psk_use_session_callback(ClientContext, UsePskSession);
  // No trusted certificate exists: any certificate a server offered fails.
  SSL_CTX_set_verify(ClientContext, SSL_VERIFY_PEER, nullptr);
}

TTlsContext::~TTlsContext() {
  SSL_CTX_free(ServerContext);
  SSL_CTX_free(ClientContext);
}

bool TTlsContext::Handshake(ssl_ctx_st* Context, std::unique_ptr<platform::TConnection>& Connection,
                            int HandshakeMs, bool AsServer) const {
  if (!Connection) return false;
  auto Secure = std::make_unique<TTlsConnection>(std::move(Connection));
  const bool Done = Secure->Handshake(Context, HandshakeMs, AsServer);
  Connection = Done ? std::move(Secure) : Secure->ReleaseInner();
  return Done;
}

bool TTlsContext::Accept(std::unique_ptr<platform::TConnection>& Connection,
                         int HandshakeMs) const {
  return Handshake(ServerContext, Connection, HandshakeMs, true);
}

bool TTlsContext::Connect(std::unique_ptr<platform::TConnection>& Connection,
                          int HandshakeMs) const {
  return Handshake(ClientContext, Connection, HandshakeMs, false);
}

}  // namespace pondix
