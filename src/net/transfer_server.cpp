#include "net/transfer_server.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <random>
#include <vector>

#include "core/captions.h"
#include "net/protocol.h"
#include "net/safe_name.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/sha256.h"

namespace pondix {

namespace {

// Not 0: a client that knows nothing sends 0.
uint64_t NewInstance() {
  std::random_device Source;
  uint64_t Value = 0;
  while (Value == 0) Value = (uint64_t(Source()) << 32) ^ Source();
  return Value;
}

// True when the first Length bytes of File have the digest Digest; the
// file is then read up to there. A file rewritten in place keeps its size
// and may keep its time: only its bytes tell.
bool BeginsWith(platform::TFileReader& File, int64_t Length,
                const std::array<uint8_t, PrefixDigestSize>& Digest) {
  platform::TSha256 Hash;
  std::vector<char> Piece(size_t(std::min<int64_t>(Length, int64_t(TransferChunkSize) * 4)));
  for (int64_t Left = Length; Left > 0;) {
    const size_t Want = size_t(std::min<int64_t>(Left, int64_t(Piece.size())));
    if (platform::ReadUpTo(File, Piece.data(), Want) != int64_t(Want)) return false;
    Hash.Update(Piece.data(), Want);
    Left -= int64_t(Want);
  }
  return Hash.Final() == Digest;
}

}  // namespace

TTcpServerThread::TTcpServerThread(uint16_t Port, std::string Folder, const TFileEntries& Files,
                                   platform::TSpinLock& FilesLock, TCallbacks Callbacks,
                                   std::shared_ptr<const TTlsContext> Tls, TDigestCache* Digests)
    : Port(Port),
      Folder(std::move(Folder)),
      Files(Files),
      FilesLock(FilesLock),
      Callbacks(std::move(Callbacks)),
      Tls(std::move(Tls)),
      Instance(this->Callbacks.Instance != 0 ? this->Callbacks.Instance : NewInstance()),
      Digests(Digests ? *Digests : OwnDigests) {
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
  for (platform::TConnection* Connection : Open) Connection->Shutdown();
  StateChanged.notify_all();  // pushes waiting for their turn give up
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

void TTcpServerThread::Serve(std::unique_ptr<platform::TConnection> Connection) {
  Connection->SetTimeouts(ServerTimeoutMs, ServerTimeoutMs);
  {
    // Stop may end the connection at any moment: neither a client that says
    // nothing nor one that reads slowly may hold up the shutdown.
    std::lock_guard<std::mutex> Hold(StateLock);
    if (Terminated) return;
    Open.insert(Connection.get());
  }
  // Stop shuts down the plain connection, which a secure one is carried by.
  platform::TConnection* const Plain = Connection.get();
  // A failed request (a callback's error, no memory) ends this connection
  // only. Anything else is caught too: this thread must go on accepting and
  // leave Open and Servers right, or Stop would wait for ever.
  try {
    SecureAndAnswer(Connection);
  } catch (const std::exception& Error) {
    WriteLine(FormatCaption(CaptionError, {Error.what()}), clLightRed, lkError);
  } catch (...) {
    WriteLine(FormatCaption(CaptionError, {"Unknown error serving " + Connection->RemoteAddress()}),
              clLightRed, lkError);
  }
  std::lock_guard<std::mutex> Hold(StateLock);
  Open.erase(Plain);
}

void TTcpServerThread::SecureAndAnswer(std::unique_ptr<platform::TConnection>& Connection) {
  // A failed or unfinished handshake is closed as it stands: no answer.
  if (Tls && !Tls->Accept(Connection, HandshakeTimeoutMs)) return;
  Answer(*Connection);
}

void TTcpServerThread::Answer(platform::TConnection& Connection) {
  TRequest Request;
  if (!ReadRequest(Connection, Request)) return;
  TServedFiles Served;
  AnswerRequest(Connection, Request, Served);
  if (Served.Sent > 0 && Callbacks.OnServed)
    Callbacks.OnServed(Connection.RemoteAddress(), Served.Sent);
}

void TTcpServerThread::AnswerRequest(platform::TConnection& Connection, TRequest& Request,
                                     TServedFiles& Served) {
  switch (Request.Command) {
    case cmdFileList:
      ServeFileList(Connection);
      break;
    case cmdListSince:
    case cmdListSinceDeletions:
    case cmdListSinceParents:
      ServeListSince(Connection, Request.Known, ListExtrasOf(Request.Command));
      break;
    case cmdGetFile:
    case cmdGetFileRest: {
      std::string Out;
      if (SendFile(Connection, Request.Text, Out, Served,
                   Request.Command == cmdGetFileRest ? &Request.From : nullptr)) {
        Flush(Connection, Out, Served);
      }
      break;
    }
    case cmdGetFileFrom: {
      // Size and time alone cannot tell a file rewritten in place from the
      // one the client holds part of: it fetches the file whole.
      std::string Out;
      PutI64(Out, -1);
      Connection.SendAll(Out.data(), Out.size());
      break;
    }
    case cmdGetFiles: {
      // Answers in the order asked, packed into chunk-sized sends; the
      // directory of the last one stays open for the next.
      std::string Out;
      TSourceDirectory Source;
      for (const std::string& Name : Request.Names) {
        if (!SendFile(Connection, Name, Out, Served, nullptr, &Source)) return;
      }
      Flush(Connection, Out, Served);
      break;
    }
    case cmdBlockDigests:
      ServeBlockDigests(Connection, Request);
      break;
    case cmdGetRanges:
      if (ServeRanges(Connection, Request)) Served.Sent = 1;
      break;
    case cmdDeleted:
      // Only a peer this one knows may delete files here.
      if (Callbacks.OnDeleteNotice && BecomesKnownPeer(Connection))
        Callbacks.OnDeleteNotice(Request.Text, Connection.RemoteAddress());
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

bool TTcpServerThread::ReadRequest(platform::TConnection& Connection, TRequest& Request) {
  if (!Connection.ReceiveExact(&Request.Command, 1)) return false;
  switch (Request.Command) {
    case cmdFileList:
    case cmdSyncRequest:
      return true;
    case cmdGetFile:
    case cmdDeleted:
      return ReceiveName(Connection, Request.Text);
    case cmdGetFiles:
      return ReceiveNames(Connection, Request.Names);
    case cmdListSince:
    case cmdListSinceDeletions:
    case cmdListSinceParents: {
      unsigned char Fields[16];
      if (!Connection.ReceiveExact(Fields, 16)) return false;
      Request.Known = {GetU64(Fields), GetU64(Fields + 8)};
      return true;
    }
    case cmdGetFileFrom:
    case cmdGetFileRest: {
      unsigned char Fields[24];
      if (!ReceiveName(Connection, Request.Text) || !Connection.ReceiveExact(Fields, 24)) {
        return false;
      }
      Request.From = {GetI64(Fields), GetI64(Fields + 8), GetI64(Fields + 16), {}};
      if (Request.Command == cmdGetFileRest &&
          !Connection.ReceiveExact(Request.From.PrefixDigest.data(), PrefixDigestSize)) {
        return false;
      }
      return Request.From.Offset >= 0 && Request.From.Size >= 0;
    }
    case cmdBlockDigests:
    case cmdGetRanges: {
      unsigned char Fields[16];
      if (!ReceiveName(Connection, Request.Text) || !Connection.ReceiveExact(Fields, 16)) {
        return false;
      }
      Request.From = {0, GetI64(Fields), GetI64(Fields + 8), {}};
      if (Request.Command == cmdBlockDigests) return true;
      unsigned char CountBytes[4];
      if (!Connection.ReceiveExact(CountBytes, 4)) return false;
      const uint32_t Count = GetU32(CountBytes);
      if (Count == 0 || Count > MaxRangeCount) return false;
      Request.Ranges.resize(Count);
      for (TByteRange& Range : Request.Ranges) {
        if (!Connection.ReceiveExact(Fields, 16)) return false;
        Range = {GetI64(Fields), GetI64(Fields + 8)};
      }
      return true;
    }
    case cmdClipboard: {
      unsigned char LengthBytes[4];
      if (!Connection.ReceiveExact(LengthBytes, 4)) return false;
      uint32_t Length = GetU32(LengthBytes);
      if (Length == 0 || Length > MaxPayloadSize) return false;
      // Text nobody will take is read and dropped; so is one that does not
      // get its turn soon, so that a burst of pushes holds one text at a time.
      Request.Keep = Callbacks.OnClipboard && FromKnownPeer(Connection) && Request.Turn.Take(*this);
      return ReceivePayload(Connection, Length, Request.Keep ? &Request.Text : nullptr);
    }
    default:
      return false;  // unknown command: close without a word
  }
}

void TTcpServerThread::ServeFileList(platform::TConnection& Connection) {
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

void TTcpServerThread::ServeListSince(platform::TConnection& Connection, const TListPosition& Known,
                                      TListExtras Extras) {
  TListChanges Changes;
  // Another instance's generation says nothing about this list.
  const uint64_t Since = Known.Instance == Instance ? Known.Generation : UINT64_MAX;
  if (Callbacks.ListChanges) {
    Callbacks.ListChanges(Since, Changes);
  } else {
    Changes = TListChanges{};
    Changes.Full = true;
    std::lock_guard<platform::TSpinLock> Hold(FilesLock);
    Changes.Entries = Files;
  }
  Changes.Now.Instance = Instance;
  if (Changes.Full) Changes.Removed.clear();
  const std::string Payload = EncodeListChanges(Changes, Extras);
  std::string Length;
  PutU32(Length, uint32_t(Payload.size()));
  Connection.SendAll(Length.data(), Length.size());
  Connection.SendAll(Payload.data(), Payload.size());
}

bool TTcpServerThread::ReceiveName(platform::TConnection& Connection, std::string& Name) {
  unsigned char LengthBytes[2];
  if (!Connection.ReceiveExact(LengthBytes, 2)) return false;
  uint16_t Length = GetU16(LengthBytes);
  if (Length > MaxNameSize) return false;
  Name.resize(Length);
  if (!Connection.ReceiveExact(Name.data(), Length)) return false;  // also for Length 0
  return IsSafeWireName(Name);
}

bool TTcpServerThread::ReceiveNames(platform::TConnection& Connection,
                                    std::vector<std::string>& Names) {
  unsigned char CountBytes[2];
  if (!Connection.ReceiveExact(CountBytes, 2)) return false;
  const uint32_t Count = GetU16(CountBytes);
  if (Count == 0 || Count > MaxBatchFiles) return false;
  // Memory follows the names that arrive, within MaxBatchNameBytes.
  size_t NameBytes = 0;
  for (uint32_t i = 0; i < Count; ++i) {
    std::string Name;
    if (!ReceiveName(Connection, Name)) return false;
    NameBytes += Name.size();
    if (NameBytes > MaxBatchNameBytes) return false;
    Names.push_back(std::move(Name));
  }
  return true;
}

std::unique_ptr<platform::TFileReader> TTcpServerThread::OpenSource(const std::string& Name,
                                                                    TSourceDirectory* Source) {
  if (!Source) return platform::TFileReader::OpenBelow(Folder, Name);
  const size_t Slash = Name.rfind('/');
  const std::string Directory = Slash == std::string::npos ? std::string() : Name.substr(0, Slash);
  if (!Source->Current || Source->Current->RelDir() != Directory) {
    Source->Current.reset();
    try {
      Source->Current = platform::TDirectoryBelow::Open(Folder, Directory);
    } catch (const platform::TError&) {
      return nullptr;  // no such directory here (or a link in the way)
    }
  }
  return Source->Current->OpenFile(Slash == std::string::npos ? Name : Name.substr(Slash + 1));
}

bool TTcpServerThread::Flush(platform::TConnection& Connection, std::string& Out,
                             TServedFiles& Served) {
  if (!Out.empty() && !Connection.SendAll(Out.data(), Out.size())) return false;
  Out.clear();
  Served.Sent += Served.InOut;
  Served.InOut = 0;
  return true;
}

bool TTcpServerThread::SendFile(platform::TConnection& Connection, const std::string& Name,
                                std::string& Out, TServedFiles& Served, const TResumePoint* From,
                                TSourceDirectory* Source) {
  // Opened without following a link anywhere below the folder: a request
  // can only ever read a regular file inside it. The trash and ignored
  // names are never served.
  std::unique_ptr<platform::TFileReader> File =
      Serves(Name) ? OpenSource(Name, Source) : nullptr;
  int64_t Size = File ? File->Size() : -1;
  int64_t Offset = 0;
  if (From && Size >= 0) {
    // Another file than the client holds a part of: it fetches it whole.
    if (Size != From->Size || !WithinASecond(File->ModifiedUnix(), From->ModifiedUnix)) {
      Size = -1;
    } else if (From->Offset > Size) {
      return false;  // refused without an answer
    } else if (BeginsWith(*File, From->Offset, From->PrefixDigest)) {
      Offset = From->Offset;
    } else {
      Size = -1;
    }
  }
  const size_t Header = Out.size();
  PutI64(Out, Size < 0 ? -1 : Size);
  int64_t Remaining = Size - Offset;
  bool HeaderSent = false;
  // Shorter than announced: close rather than send wrong bytes. While its
  // size has not gone out, the peer still learns there is no file.
  auto Fail = [&] {
    if (HeaderSent) return false;
    Out.resize(Header);
    PutI64(Out, -1);
    Flush(Connection, Out, Served);
    return false;
  };
  // A small file, or the short tail of a large one, travels in Out with the
  // answers around it; whole pieces are read into a buffer of their own and
  // sent from there, without a copy. Pieces larger than TransferChunkSize
  // measured slower: they no longer stay in the processor's cache.
  std::vector<char> Piece;
  while (Remaining > 0) {
    const size_t Length = size_t(std::min<int64_t>(Remaining, int64_t(TransferChunkSize)));
    if (Length < TransferChunkSize) {
      const size_t Start = Out.size();
      Out.resize(Start + Length);
      if (platform::ReadUpTo(*File, Out.data() + Start, Length) != int64_t(Length)) return Fail();
    } else {
      Piece.resize(Length);
      if (platform::ReadUpTo(*File, Piece.data(), Length) != int64_t(Length)) return Fail();
      if (!Flush(Connection, Out, Served)) return false;
      HeaderSent = true;
      if (!Connection.SendAll(Piece.data(), Length)) return false;
    }
    Remaining -= int64_t(Length);
  }
  if (Size >= 0) ++Served.InOut;
  if (Out.size() >= TransferChunkSize) return Flush(Connection, Out, Served);
  return true;
}

bool TTcpServerThread::Serves(const std::string& Name) const {
  return !IsOwnFolderName(Name) && !(Callbacks.IsWithheld && Callbacks.IsWithheld(Name));
}

std::unique_ptr<platform::TFileReader> TTcpServerThread::OpenVersion(const std::string& Name,
                                                                     const TResumePoint& Version) {
  std::unique_ptr<platform::TFileReader> File = Serves(Name) ? OpenSource(Name, nullptr) : nullptr;
  if (!File || File->Size() != Version.Size ||
      !WithinASecond(File->ModifiedUnix(), Version.ModifiedUnix)) {
    return nullptr;
  }
  return File;
}

void TTcpServerThread::ServeBlockDigests(platform::TConnection& Connection,
                                         const TRequest& Request) {
  std::unique_ptr<platform::TFileReader> File = OpenVersion(Request.Text, Request.From);
  std::string Out;
  if (!File) {
    PutI64(Out, -1);
    Connection.SendAll(Out.data(), Out.size());
    return;
  }
  const platform::TFileReader::TVersion Before = File->Version();
  const int64_t Size = Request.From.Size;
  auto PutHeader = [&] {
    PutI64(Out, Size);
    PutI64(Out, File->ModifiedUnix());
    PutU32(Out, uint32_t(BlockSizeFor(Size)));
  };
  if (std::shared_ptr<const TBlockDigests> Known = Digests.Find(Request.Text, Before)) {
    PutHeader();
    for (const TBlockDigest& Digest : Known->Digests) Out.append(Digest.begin(), Digest.end());
    Out.push_back(1);
    Connection.SendAll(Out.data(), Out.size());
    return;
  }
  // The client waits with its side of the connection open: once it closes
  // it (or sends anything more) it has gone, and the file is read no further.
  const auto GoOn = [&] { return !Terminated && !Connection.ReadableNow(); };
  const TDigestTurns::TTurn Turn(DigestTurns, DigestTurnWaitMs, GoOn);
  if (!Turn.Held()) {
    if (!GoOn()) return;
    PutI64(Out, -1);
    Connection.SendAll(Out.data(), Out.size());
    return;
  }
  PutHeader();
  // Each digest goes out soon after it is known: the client compares its
  // own blocks while the rest are read here.
  constexpr size_t SendEvery = 8 * sizeof(TBlockDigest);
  auto Made = std::make_shared<TBlockDigests>();
  Made->BlockSize = BlockSizeFor(Size);
  const bool Read = DigestBlocks(
      *File, Size, Made->BlockSize, Made->Digests,
      [&](const TBlockDigest& Digest) {
        Out.append(Digest.begin(), Digest.end());
        if (Out.size() < SendEvery) return true;
        const bool Sent = Connection.SendAll(Out.data(), Out.size());
        Out.clear();
        return Sent;
      },
      {}, GoOn);
  // Shorter than it was, or the client gone: the answer ends unfinished.
  if (!Read) return;
  const bool Same = File->Version() == Before;
  Out.push_back(Same ? 1 : 0);
  Connection.SendAll(Out.data(), Out.size());
  if (Same) Digests.Add(Request.Text, Before, std::move(Made));
}

bool TTcpServerThread::ServeRanges(platform::TConnection& Connection, const TRequest& Request) {
  std::unique_ptr<platform::TFileReader> File =
      Serves(Request.Text) ? OpenSource(Request.Text, nullptr) : nullptr;
  const int64_t Size = File ? File->Size() : -1;
  std::string Out;
  PutI64(Out, Size);
  PutI64(Out, File ? File->ModifiedUnix() : 0);
  // Another version (a file that shrank since its digests were sent): told
  // as such, whether the ranges fit it or not.
  if (!File || Size != Request.From.Size ||
      !WithinASecond(File->ModifiedUnix(), Request.From.ModifiedUnix)) {
    Connection.SendAll(Out.data(), Out.size());
    return false;
  }
  if (!RangesFit(Request.Ranges, Size)) return false;  // refused without an answer
  const platform::TFileReader::TVersion Before = File->Version();
  std::vector<char> Piece(TransferChunkSize);
  for (const TByteRange& Range : Request.Ranges) {
    if (!File->Seek(Range.Offset)) return false;
    for (int64_t Left = Range.Length; Left > 0;) {
      const size_t Want = size_t(std::min<int64_t>(Left, int64_t(Piece.size())));
      // Shorter than it was: the answer ends unfinished.
      if (platform::ReadUpTo(*File, Piece.data(), Want) != int64_t(Want)) return false;
      if (!Out.empty()) {
        if (!Connection.SendAll(Out.data(), Out.size())) return false;
        Out.clear();
      }
      if (!Connection.SendAll(Piece.data(), Want)) return false;
      Left -= int64_t(Want);
    }
  }
  const bool Same = File->Version() == Before;
  Out.push_back(Same ? 1 : 0);
  return Connection.SendAll(Out.data(), Out.size()) && Same;
}

bool TTcpServerThread::TakePushTurn() {
  std::unique_lock<std::mutex> Hold(StateLock);
  StateChanged.wait_for(Hold, std::chrono::milliseconds(PushTurnWaitMs),
                        [this] { return !PushBusy || Terminated; });
  if (PushBusy || Terminated) return false;
  PushBusy = true;
  return true;
}

void TTcpServerThread::GivePushTurn() {
  {
    std::lock_guard<std::mutex> Hold(StateLock);
    PushBusy = false;
  }
  StateChanged.notify_all();
}

bool TTcpServerThread::FromKnownPeer(const platform::TConnection& Connection) const {
  return Callbacks.IsKnownPeer && Callbacks.IsKnownPeer(Connection.RemoteAddress());
}

bool TTcpServerThread::BecomesKnownPeer(const platform::TConnection& Connection) const {
  const int64_t Deadline = platform::TickMs() + KnownPeerWaitMs;
  while (!FromKnownPeer(Connection)) {
    if (Terminated || platform::TickMs() >= Deadline) return false;
    platform::SleepMs(20);
  }
  return true;
}

}  // namespace pondix
