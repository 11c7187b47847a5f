#include "net/transfer_client.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <memory>
#include <vector>

#include "net/protocol.h"
#include "platform/files.h"
#include "platform/socket.h"

namespace pondix {

namespace {

const char* const TempSuffix = ".pondixtmp";

// A temporary name of this download's own beside the target, so that two
// downloads of one file at the same time never write into each other.
std::string TemporaryPath(const std::string& LocalPath) {
  static std::atomic<uint32_t> Counter{0};
  static const uint32_t Salt = std::random_device{}();
  char Tag[24];
  std::snprintf(Tag, sizeof(Tag), ".%08x%04x", Salt, unsigned(++Counter & 0xFFFF));
  return LocalPath + Tag + TempSuffix;
}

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

std::string DirectoryOf(const std::string& Path) {
  size_t Slash = Path.find_last_of(std::string(1, platform::PathSeparator) + "/");
  return Slash == std::string::npos ? std::string() : Path.substr(0, Slash);
}

// Receives Size bytes into the temporary file; false when the peer fails.
bool ReceiveContent(platform::TTcpConnection& Connection, platform::TFileWriter& Temp,
                    int64_t Size, const TProgressCallback& OnProgress) {
  std::vector<char> Buffer(TransferChunkSize);
  int64_t Remaining = Size;
  while (Remaining > 0) {
    size_t Piece = size_t(std::min<int64_t>(Remaining, int64_t(TransferChunkSize)));
    if (!Connection.ReceiveExact(Buffer.data(), Piece)) return false;
    Temp.Write(Buffer.data(), Piece);
    Remaining -= int64_t(Piece);
    if (OnProgress) OnProgress(Size - Remaining, Size);
  }
  return true;
}

}  // namespace

void RequestFileList(const std::string& Address, uint16_t Port, TFileEntries& Files) {
  Files.clear();
  auto Connection = ConnectPeer(Address, Port);
  if (!Connection) return;
  const uint8_t Command = cmdFileList;
  Connection->SendAll(&Command, 1);
  unsigned char LengthBytes[4];
  if (!Connection->ReceiveExact(LengthBytes, 4)) return;
  uint32_t Length = GetU32(LengthBytes);
  if (Length == 0 || Length > MaxPayloadSize) return;
  std::string Payload;
  if (!ReceivePayload(*Connection, Length, &Payload)) return;
  Files = DecodeFileList(Payload);
}

bool DownloadFile(const std::string& Address, uint16_t Port, const std::string& RemoteName,
                  const std::string& LocalPath, const TProgressCallback& OnProgress,
                  int64_t ExpectedSize) {
  if (RemoteName.size() > MaxNameSize) return false;  // no peer serves such a name
  auto Connection = ConnectPeer(Address, Port);
  if (!Connection) return false;
  std::string Request = NameRequest(cmdGetFile, RemoteName);
  Connection->SendAll(Request.data(), Request.size());
  unsigned char SizeBytes[8];
  if (!Connection->ReceiveExact(SizeBytes, 8)) return false;
  int64_t Size = GetI64(SizeBytes);
  if (Size < 0) return false;  // the peer has no such file: nothing created
  if (ExpectedSize >= 0 && Size != ExpectedSize) return false;

  std::string Directory = DirectoryOf(LocalPath);
  if (!Directory.empty() && !platform::DirectoryExists(Directory))
    platform::CreateDirectories(Directory);

  const std::string TempPath = TemporaryPath(LocalPath);
  bool Complete = false;
  try {
    auto Temp = platform::TFileWriter::CreateNew(TempPath);
    Complete = ReceiveContent(*Connection, *Temp, Size, OnProgress);
    Temp->Close();
  } catch (...) {
    platform::RemoveFile(TempPath);
    throw;
  }
  // The old file stays in place until the new one replaces it in one step.
  if (!Complete || !platform::ReplaceFile(TempPath, LocalPath)) {
    platform::RemoveFile(TempPath);
    return false;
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
