#include "net/transfer_server.h"

#include <algorithm>
#include <vector>

#include "core/captions.h"
#include "net/protocol.h"
#include "net/safe_name.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace pondix {

TTcpServerThread::TTcpServerThread(uint16_t Port, std::string Folder, const TFileEntries& Files,
                                   platform::TSpinLock& FilesLock, TCallbacks Callbacks)
    : Port(Port),
      Folder(std::move(Folder)),
      Files(Files),
      FilesLock(FilesLock),
      Callbacks(std::move(Callbacks)) {
  Thread = std::make_unique<platform::TWorkerThread>([this] { Execute(); });
}

TTcpServerThread::~TTcpServerThread() {
  Stop();
  WaitFor();
}

void TTcpServerThread::WaitFor() {
  if (Thread) Thread->Join();
}

void TTcpServerThread::Stop() {
  std::unique_lock<std::mutex> Hold(StateLock);
  // Set under StateLock, so no connection can start once Stop has looked.
  Terminated = true;
  if (Listener) Listener->Close();
  // Connections being served end at once; a peer whose download is cut
  // short fetches the file again later.
  for (platform::TTcpConnection* Connection : Open) Connection->Shutdown();
  StateChanged.wait(Hold, [this] { return Servers == 0; });
}

uint16_t TTcpServerThread::ListeningPort() {
  std::unique_lock<std::mutex> Hold(StateLock);
  StateChanged.wait(Hold, [this] { return ListenTried; });
  return BoundPort;
}

void TTcpServerThread::Execute() {
  {
    std::lock_guard<std::mutex> Hold(StateLock);
    ListenTried = true;
    if (!Terminated) Listener = platform::TTcpListener::Listen(Port);
    if (Listener) {
      BoundPort = Listener->LocalPort();
      Servers = 1;
    }
  }
  StateChanged.notify_all();
  // Without a listener (the port is taken) this peer serves nothing.
  if (Listener) ServeConnections();
}

void TTcpServerThread::ServeConnections() {
  // Every serving thread accepts for itself and serves what it accepted, so
  // a connection costs no hand-over between threads. While one serves,
  // another waits in accept; a silent client therefore never stalls the rest.
  // With MaxConnections busy, new connections wait in the system's queue.
  std::unique_lock<std::mutex> Hold(StateLock);
  while (!Terminated) {
    ++Accepting;
    Hold.unlock();
    std::unique_ptr<platform::TTcpConnection> Connection;
    try {
      Connection = Listener->Accept();
    } catch (const std::exception&) {
      // No memory for the connection: as a failed accept, tried again shortly.
    }
    Hold.lock();
    --Accepting;
    if (Terminated) break;
    if (!Connection) {
      Hold.unlock();
      platform::SleepMs(AcceptRetryMs);
      Hold.lock();
      continue;
    }
    if (Accepting == 0 && Servers < MaxConnections) {
      try {
        platform::TWorkerThread([this] { ServeConnections(); }).Detach();
        ++Servers;  // under StateLock, before the new thread can count itself out
      } catch (const std::exception&) {
        // No thread to be had: the ones running go on serving.
      }
    }
    Hold.unlock();
    Serve(std::move(Connection));
    Hold.lock();
  }
  // The last touch of this object: Stop waits for Servers to reach 0.
  --Servers;
  StateChanged.notify_all();
}

void TTcpServerThread::Serve(std::unique_ptr<platform::TTcpConnection> Connection) {
  Connection->SetTimeouts(ServerTimeoutMs, ServerTimeoutMs);
  {
    // Stop may end the connection at any moment: neither a client that says
    // nothing nor one that reads slowly may hold up the shutdown.
    std::lock_guard<std::mutex> Hold(StateLock);
    if (Terminated) return;
    Open.insert(Connection.get());
  }
  // A failed request (a callback's error, no memory) ends this connection
  // only. Anything else is caught too: this thread must go on accepting and
  // leave Open and Servers right, or Stop would wait for ever.
  try {
    Answer(*Connection);
  } catch (const std::exception& Error) {
    WriteLine(FormatCaption(CaptionError, {Error.what()}), clLightRed);
  } catch (...) {
    WriteLine(FormatCaption(CaptionError, {"Unknown error serving " + Connection->RemoteAddress()}),
              clLightRed);
  }
  std::lock_guard<std::mutex> Hold(StateLock);
  Open.erase(Connection.get());
}

void TTcpServerThread::Answer(platform::TTcpConnection& Connection) {
  TRequest Request;
  if (!ReadRequest(Connection, Request)) return;
  switch (Request.Command) {
    case cmdFileList:
      ServeFileList(Connection);
      break;
    case cmdGetFile:
      ServeFile(Connection, Request.Text);
      break;
    case cmdDeleted:
      // Only a peer this one knows may delete files here.
      if (Callbacks.OnDeleteNotice && FromKnownPeer(Connection))
        Callbacks.OnDeleteNotice(Request.Text);
      break;
    case cmdSyncRequest:
      if (Callbacks.OnSyncRequest) {
        const std::string& Address = Connection.RemoteAddress();
        Callbacks.OnSyncRequest(Address == "127.0.0.1" ? std::string() : Address);
      }
      break;
    case cmdClipboard:
      if (Request.Keep) Callbacks.OnClipboard(Request.Text);
      break;
  }
}

bool TTcpServerThread::ReadRequest(platform::TTcpConnection& Connection, TRequest& Request) {
  if (!Connection.ReceiveExact(&Request.Command, 1)) return false;
  switch (Request.Command) {
    case cmdFileList:
    case cmdSyncRequest:
      return true;
    case cmdGetFile:
    case cmdDeleted:
      return ReceiveName(Connection, Request.Text);
    case cmdClipboard: {
      unsigned char LengthBytes[4];
      if (!Connection.ReceiveExact(LengthBytes, 4)) return false;
      uint32_t Length = GetU32(LengthBytes);
      if (Length == 0 || Length > MaxPayloadSize) return false;
      // Text nobody will take is read and dropped.
      Request.Keep = Callbacks.OnClipboard && FromKnownPeer(Connection);
      return ReceivePayload(Connection, Length, Request.Keep ? &Request.Text : nullptr);
    }
    default:
      return false;  // unknown command: close without a word
  }
}

void TTcpServerThread::ServeFileList(platform::TTcpConnection& Connection) {
  std::string Payload;
  {
    std::lock_guard<platform::TSpinLock> Hold(FilesLock);
    Payload = EncodeFileList(Files);
  }
  std::string Length;
  PutU32(Length, uint32_t(Payload.size()));
  Connection.SendAll(Length.data(), Length.size());
  Connection.SendAll(Payload.data(), Payload.size());
}

bool TTcpServerThread::ReceiveName(platform::TTcpConnection& Connection, std::string& Name) {
  unsigned char LengthBytes[2];
  if (!Connection.ReceiveExact(LengthBytes, 2)) return false;
  uint16_t Length = GetU16(LengthBytes);
  if (Length > MaxNameSize) return false;
  Name.resize(Length);
  if (!Connection.ReceiveExact(Name.data(), Length)) return false;  // also for Length 0
  return IsSafeWireName(Name);
}

void TTcpServerThread::ServeFile(platform::TTcpConnection& Connection, const std::string& Name) {
  // Opened without following a link anywhere below the folder: a request
  // can only ever read a regular file inside it. The trash is never served.
  std::unique_ptr<platform::TFileReader> File =
      IsTrashName(Name) ? nullptr : platform::TFileReader::OpenBelow(Folder, Name);
  int64_t Size = File ? File->Size() : -1;
  std::string Piece;
  PutI64(Piece, Size < 0 ? -1 : Size);
  if (Size < 0) {
    Connection.SendAll(Piece.data(), Piece.size());
    return;
  }
  // The size goes out with the first piece: one send for a small file.
  const size_t Header = Piece.size();
  Piece.resize(Header + TransferChunkSize);
  int64_t Remaining = Size;
  size_t Start = Header;
  do {
    size_t Length = size_t(std::min<int64_t>(Remaining, int64_t(TransferChunkSize)));
    size_t Filled = 0;
    while (Filled < Length) {
      int64_t Count = File->Read(Piece.data() + Start + Filled, Length - Filled);
      // Shorter than announced: close rather than send wrong bytes. Before
      // the size went out, the peer still learns there is no file to have.
      if (Count <= 0) {
        if (Start != 0) {
          static const char NoFile[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
          Connection.SendAll(NoFile, sizeof(NoFile));
        }
        return;
      }
      Filled += size_t(Count);
    }
    if (!Connection.SendAll(Piece.data(), Start + Length)) return;
    Remaining -= int64_t(Length);
    Start = 0;
  } while (Remaining > 0);
}

bool TTcpServerThread::FromKnownPeer(const platform::TTcpConnection& Connection) const {
  return Callbacks.IsKnownPeer && Callbacks.IsKnownPeer(Connection.RemoteAddress());
}

}  // namespace pondix
