#include "net/transfer_client.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "net/protocol.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/socket.h"

namespace pondix {

namespace {

std::unique_ptr<platform::TTcpConnection> ConnectPeer(const std::string& Address, uint16_t Port) {
  auto Connection = platform::ConnectTcp(Address, Port, ClientTimeoutMs);
  if (Connection) Connection->SetTimeouts(ClientTimeoutMs, ClientIdleLimitMs);
  return Connection;
}

// The command byte and a u16-counted name; the caller checks the length.
std::string NameRequest(uint8_t Command, const std::string& Name) {
  std::string Request(1, char(Command));
  PutU16(Request, uint16_t(Name.size()));
  Request.append(Name);
  return Request;
}

// The directory part of a relative '/' name; empty at the top.
std::string DirectoryOf(const std::string& RelName) {
  size_t Slash = RelName.rfind('/');
  return Slash == std::string::npos ? std::string() : RelName.substr(0, Slash);
}

// Keeps a connection where Cancel can shut it down, for as long as it lives.
class TCancelScope {
 public:
  TCancelScope(TTransferCancel* Cancel, platform::TTcpConnection* Connection)
      : Cancel(Cancel), Connection(Connection), Registered(!Cancel || Cancel->Enter(Connection)) {}
  ~TCancelScope() {
    if (Cancel && Registered) Cancel->Leave(Connection);
  }
  TCancelScope(const TCancelScope&) = delete;
  TCancelScope& operator=(const TCancelScope&) = delete;
  // False when the transfer was cancelled before it began.
  bool Entered() const { return Registered; }

 private:
  TTransferCancel* const Cancel;
  platform::TTcpConnection* const Connection;
  const bool Registered;
};

bool Cancelled(const TDownloadOptions& Options) {
  return Options.Cancel && Options.Cancel->Cancelled();
}

// Receives Size bytes into the temporary file; false when the peer fails or
// the transfer is cancelled.
bool ReceiveContent(platform::TTcpConnection& Connection, platform::TFileWriter& Temp, int64_t Size,
                    const TDownloadOptions& Options) {
  std::vector<char> Buffer(TransferChunkSize);
  int64_t Remaining = Size;
  while (Remaining > 0) {
    if (Cancelled(Options)) return false;
    size_t Piece = size_t(std::min<int64_t>(Remaining, int64_t(TransferChunkSize)));
    if (!Connection.ReceiveExact(Buffer.data(), Piece)) return false;
    Temp.Write(Buffer.data(), Piece);
    Remaining -= int64_t(Piece);
    if (Options.OnProgress) Options.OnProgress(Size - Remaining, Size);
  }
  return !Cancelled(Options);
}

// Creates the target's missing directories, each reported as soon as it exists.
void CreateTargetDirectory(const std::string& Folder, const std::string& RelDir,
                           const TDownloadOptions& Options) {
  std::vector<std::string> Created;
  auto Report = [&] {
    if (Options.OnDirectoryCreated) {
      for (const std::string& Directory : Created) Options.OnDirectoryCreated(Directory);
    }
  };
  try {
    platform::CreateDirectoriesBelow(Folder, RelDir, &Created);
  } catch (...) {
    Report();  // those made before the failure exist all the same
    throw;
  }
  Report();
}

// Best effort: a temporary file that cannot be removed is left to a later
// clean-up, and must not hide the outcome the caller is about to get.
void DiscardTemp(const std::string& Folder, const std::string& TempName) {
  try {
    platform::RemoveFileBelow(Folder, TempName);
  } catch (const platform::TError&) {
  }
}

}  // namespace

void TTransferCancel::Cancel() {
  std::lock_guard<std::mutex> Hold(Lock);
  Done = true;
  for (platform::TTcpConnection* Connection : Open) Connection->Shutdown();
}

bool TTransferCancel::Enter(platform::TTcpConnection* Connection) {
  std::lock_guard<std::mutex> Hold(Lock);
  if (Done) return false;
  Open.insert(Connection);
  return true;
}

void TTransferCancel::Leave(platform::TTcpConnection* Connection) {
  std::lock_guard<std::mutex> Hold(Lock);
  Open.erase(Connection);
}

void RequestFileList(const std::string& Address, uint16_t Port, TFileEntries& Files,
                     TTransferCancel* Cancel) {
  Files.clear();
  if (Cancel && Cancel->Cancelled()) return;
  auto Connection = ConnectPeer(Address, Port);
  if (!Connection) return;
  const TCancelScope Scope(Cancel, Connection.get());
  if (!Scope.Entered()) return;
  const uint8_t Command = cmdFileList;
  Connection->SendAll(&Command, 1);
  unsigned char LengthBytes[4];
  if (!Connection->ReceiveExact(LengthBytes, 4)) return;
  uint32_t Length = GetU32(LengthBytes);
  if (Length == 0 || Length > MaxPayloadSize) return;
  std::string Payload;
  if (!ReceivePayload(*Connection, Length, &Payload) || (Cancel && Cancel->Cancelled())) return;
  Files = DecodeFileList(Payload);
}

bool DownloadFile(const std::string& Address, uint16_t Port, const std::string& RemoteName,
                  const std::string& Folder, const std::string& LocalName,
                  const TDownloadOptions& Options) {
  if (RemoteName.size() > MaxNameSize) return false;  // no peer serves such a name
  if (Cancelled(Options)) return false;
  auto Connection = ConnectPeer(Address, Port);
  if (!Connection) return false;
  const TCancelScope Scope(Options.Cancel, Connection.get());
  if (!Scope.Entered()) return false;
  std::string Request = NameRequest(cmdGetFile, RemoteName);
  Connection->SendAll(Request.data(), Request.size());
  unsigned char SizeBytes[8];
  if (!Connection->ReceiveExact(SizeBytes, 8)) return false;
  int64_t Size = GetI64(SizeBytes);
  if (Size < 0) return false;  // the peer has no such file: nothing created
  if (Options.ExpectedSize >= 0 && Size != Options.ExpectedSize) return false;

  const std::string Directory = DirectoryOf(LocalName);
  CreateTargetDirectory(Folder, Directory, Options);
  std::string TempName;
  auto Temp = platform::TFileWriter::CreateTempBelow(Folder, Directory, TempName);
  try {
    if (!ReceiveContent(*Connection, *Temp, Size, Options)) {
      Temp.reset();  // closed first: Windows deletes no open file
      DiscardTemp(Folder, TempName);
      return false;
    }
    if (Options.ModifiedUnix != 0) Temp->SetModified(Options.ModifiedUnix);
    Temp->Close();
    // The old file stays in place until the new one replaces it in one step.
    if (Options.Install) {
      Options.Install(TempName, LocalName);
    } else {
      platform::ReplaceBelow(Folder, TempName, LocalName);
    }
  } catch (...) {
    Temp.reset();
    DiscardTemp(Folder, TempName);
    throw;
  }
  return true;
}

void SendDeleteNotice(const std::string& Address, uint16_t Port, const std::string& Name) {
  // A longer name would be cut by its 16-bit length and could name another file.
  if (Name.size() > MaxNameSize) return;
  auto Connection = ConnectPeer(Address, Port);
  if (!Connection) return;
  std::string Request = NameRequest(cmdDeleted, Name);
  Connection->SendAll(Request.data(), Request.size());
}

void SendSyncRequest(const std::string& Address, uint16_t Port) {
  auto Connection = ConnectPeer(Address, Port);
  if (!Connection) return;
  const uint8_t Command = cmdSyncRequest;
  Connection->SendAll(&Command, 1);
}

void SendClipboard(const std::string& Address, uint16_t Port, const std::string& Text) {
  auto Connection = ConnectPeer(Address, Port);
  if (!Connection) return;
  std::string Request(1, char(cmdClipboard));
  PutU32(Request, uint32_t(Text.size()));
  Request.append(Text);
  Connection->SendAll(Request.data(), Request.size());
}

}  // namespace pondix
