#include "net/transfer_client.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "net/blocks.h"
#include "net/protocol.h"
#include "platform/clock.h"
#include "platform/directory.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/sha256.h"
#include "platform/socket.h"

namespace pondix {

namespace {

// The most a download takes from the connection and writes in one step:
// larger steps measured no faster.
constexpr size_t ReceivePieceBytes = 256 * 1024;

std::mutex GroupLock;  // guards Group
std::shared_ptr<const TTlsContext> Group;

// Makes a new connection ready for requests. In a private group, the
// group's handshake within HandshakeMs; then the client's time-outs. False
// for a peer that is not of the group, or that did not finish the
// handshake in time (a silent host, or one whose serving threads all stay
// busy): it gets no request.
bool SecurePeer(std::unique_ptr<platform::TConnection>& Connection, int HandshakeMs) {
  std::shared_ptr<const TTlsContext> Tls = RequestGroup();
  if (Tls && !Tls->Connect(Connection, HandshakeMs)) return false;
  Connection->SetTimeouts(ClientTimeoutMs, ClientIdleLimitMs);
  return true;
}

// The directory part of a relative '/' name; empty at the top.
std::string DirectoryOf(const std::string& RelName) {
  size_t Slash = RelName.rfind('/');
  return Slash == std::string::npos ? std::string() : RelName.substr(0, Slash);
}

// A connection to a peer, kept where Cancel can shut it down while it lives.
class TPeerLink {
 public:
  TPeerLink(const std::string& Address, uint16_t Port, TTransferCancel* Cancel,
            int ConnectMs = ClientTimeoutMs, int HandshakeMs = HandshakeTimeoutMs)
      : Cancel(Cancel && Cancel->Cancelled() ? nullptr : Cancel) {
    if (Cancel && !this->Cancel) return;  // cancelled before it began
    Connection = platform::ConnectTcp(Address, Port, ConnectMs,
                                      this->Cancel ? this->Cancel->Flag() : nullptr);
    if (!Connection) return;
    if (this->Cancel && !this->Cancel->Enter(Connection.get())) {
      Connection.reset();
      return;
    }
    // Registered before the handshake, so that a cancellation also ends the
    // wait for a busy peer's turn. The plain connection carries the secure
    // one, so shutting it down ends both.
    Entered = Connection.get();
    if (!SecurePeer(Connection, HandshakeMs)) {
      if (this->Cancel) this->Cancel->Leave(Entered);
      Entered = nullptr;
      Connection.reset();
    }
  }
  ~TPeerLink() {
    if (Entered && Cancel) Cancel->Leave(Entered);
  }
  TPeerLink(const TPeerLink&) = delete;
  TPeerLink& operator=(const TPeerLink&) = delete;

  // False when it could not connect or the transfer was cancelled first.
  bool Open() const { return Connection != nullptr; }
  platform::TConnection* operator->() const { return Connection.get(); }
  platform::TConnection& operator*() const { return *Connection; }

  // Sends Request and reads the size that starts every file answer (-1:
  // no such file). False when no answer came.
  bool Ask(const std::string& Request, int64_t& Size) {
    Connection->SendAll(Request.data(), Request.size());
    return ReadSize(Size);
  }
  bool ReadSize(int64_t& Size) {
    unsigned char SizeBytes[8];
    if (!Receive(SizeBytes, 8)) return false;
    Size = GetI64(SizeBytes);
    return true;
  }

  // What has arrived, at least one byte and at most Size (buffered bytes
  // first); 0 when the connection ends or stays silent first.
  size_t ReceiveSome(void* Into, size_t Size) {
    if (Start == End) return Connection->ReceiveSome(Into, Size);
    const size_t Piece = std::min(Size, End - Start);
    std::memcpy(Into, Buffer.data() + Start, Piece);
    Start += Piece;
    return Piece;
  }

  // Exactly Size bytes, through a buffer: the many small answers of a batch
  // then cost one receive per buffer, not two per file.
  bool Receive(void* Into, size_t Size) {
    char* To = static_cast<char*>(Into);
    while (Size > 0) {
      if (Start == End) {
        if (Size >= TransferChunkSize) return Connection->ReceiveExact(To, Size);
        if (Buffer.empty()) Buffer.resize(TransferChunkSize);
        Start = 0;
        End = Connection->ReceiveSome(Buffer.data(), Buffer.size());
        if (End == 0) return false;
      }
      const size_t Piece = std::min(Size, End - Start);
      std::memcpy(To, Buffer.data() + Start, Piece);
      Start += Piece;
      To += Piece;
      Size -= Piece;
    }
    return true;
  }

 private:
  TTransferCancel* const Cancel;
  std::unique_ptr<platform::TConnection> Connection;
  platform::TConnection* Entered = nullptr;  // what Cancel knows of Connection
  std::vector<char> Buffer;
  size_t Start = 0, End = 0;  // the bytes of Buffer not yet taken
};

bool Cancelled(const TDownloadOptions& Options) {
  return Options.Cancel && Options.Cancel->Cancelled();
}

// Receives the bytes from Start up to Size into File; Taken counts those
// taken from the connection. False when the peer fails or the transfer is
// cancelled. Whatever has arrived is taken and written at once, up to
// ReceivePieceBytes: a large file then costs few calls, and a broken one
// keeps every byte that came. Progress is still told piece by piece.
bool ReceiveContent(TPeerLink& Connection, platform::TFileWriter& File,
                    int64_t Start, int64_t Size, const TDownloadOptions& Options,
                    int64_t& Taken) {
  std::vector<char> Buffer(size_t(std::min<int64_t>(Size - Start, int64_t(ReceivePieceBytes))));
  int64_t Done = Start;
  int64_t Told = Start;
  while (Done < Size) {
    if (Cancelled(Options)) return false;
    const size_t Want = size_t(std::min<int64_t>(Size - Done, int64_t(Buffer.size())));
    const size_t Got = Connection.ReceiveSome(Buffer.data(), Want);
    if (Got == 0) return false;
    Taken += int64_t(Got);
    if (Options.Received) *Options.Received += int64_t(Got);
    File.Write(Buffer.data(), Got);
    Done += int64_t(Got);
    if (!Options.OnProgress) continue;
    // Every piece now complete; the last one may be short.
    while (Told < Done) {
      const int64_t Next = std::min(Told + int64_t(TransferChunkSize), Size);
      if (Next > Done) break;
      Told = Next;
      Options.OnProgress(Told, Size);
    }
  }
  return !Cancelled(Options);
}

// Reads and drops Size bytes; false when the connection fails first.
bool SkipContent(TPeerLink& Connection, int64_t Size) {
  std::vector<char> Buffer(TransferChunkSize);
  while (Size > 0) {
    size_t Piece = size_t(std::min<int64_t>(Size, int64_t(TransferChunkSize)));
    if (!Connection.Receive(Buffer.data(), Piece)) return false;
    Size -= int64_t(Piece);
  }
  return true;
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

// A full disk is told by the file that did not fit, not by its temporary
// file, with what that file still needs. Called from a handler only.
[[noreturn]] void RethrowNamed(const platform::TVolumeError& Error, const std::string& LocalName,
                               int64_t Needed) {
  if (!Error.NoSpace()) throw;
  throw platform::TVolumeError(
      LocalName + ": no space left on the disk (" + FormatSize(Needed) + " needed)", true);
}

bool HasTime(const TDownloadOptions& Options) {
  return Options.ModifiedUnix != 0 || Options.ModifiedNs != 0;
}

// Gives the received file its execute bit and time, closes it and puts it in the place of
// LocalName in one step; the old file stays until then.
void Install(platform::TFileWriter& File, const std::string& Folder, const std::string& TempName,
             const std::string& LocalName, const TDownloadOptions& Options) {
  if (Options.Executable) File.SetExecutable(*Options.Executable);
  if (HasTime(Options)) File.SetModified(Options.ModifiedUnix, Options.ModifiedNs);
  File.Close();
  if (Options.StillAsDecided &&
      !Options.StillAsDecided(LocalName, platform::StatBelow(Folder, LocalName))) {
    throw TChangedHere(LocalName);
  }
  if (Options.Install) {
    Options.Install(TempName, LocalName);
  } else {
    platform::ReplaceBelow(Folder, TempName, LocalName);
  }
  if (Options.Written) *Options.Written = platform::StatBelow(Folder, LocalName);
}

// The directory the files of a transfer go into, held open while they come
// one after the other into the same one.
class TTargetDirectory {
 public:
  // Creates it when missing (reporting each new directory) and opens it.
  platform::TDirectoryBelow& For(const std::string& Folder, const std::string& RelDir,
                                 const TDownloadOptions& Options) {
    if (!Current || Current->RelDir() != RelDir) {
      Current.reset();
      if (Options.CheckFolder) Options.CheckFolder();
      CreateTargetDirectory(Folder, RelDir, Options);
      Current = platform::TDirectoryBelow::Open(Folder, RelDir);
    }
    return *Current;
  }

 private:
  std::unique_ptr<platform::TDirectoryBelow> Current;
};

std::string LeafOf(const std::string& RelName) {
  const size_t Slash = RelName.rfind('/');
  return Slash == std::string::npos ? RelName : RelName.substr(Slash + 1);
}

// Makes a temporary file of its own beside LocalName (its directory created
// and held by Target), lets Fill write it, and installs it when Fill gives
// true. False (temporary file gone) when Fill gives false; local errors
// throw after removing it. Size is what the file needs on the disk.
template <typename TFill>
bool WriteAndInstall(TTargetDirectory& Target, const std::string& Folder,
                     const std::string& LocalName, int64_t Size, const TDownloadOptions& Options,
                     TFill Fill) {
  platform::TDirectoryBelow* Opened = nullptr;
  std::string TempLeaf;
  std::unique_ptr<platform::TFileWriter> Temp;
  try {
    Opened = &Target.For(Folder, DirectoryOf(LocalName), Options);
    Temp = Opened->CreateTemp(TempLeaf);
  } catch (const platform::TVolumeError& Error) {
    RethrowNamed(Error, LocalName, Size);
  } catch (const platform::TError&) {
    // The held directory may have gone with the whole folder: that is told
    // as the folder's loss, not as this file's fault.
    if (Options.CheckFolder) Options.CheckFolder();
    throw;
  }
  platform::TDirectoryBelow& Directory = *Opened;
  try {
    if (!Fill(*Temp)) {
      Temp.reset();  // closed first: Windows deletes no open file
      Directory.RemoveFile(TempLeaf);
      return false;
    }
    if (Options.Executable) Temp->SetExecutable(*Options.Executable);
    if (HasTime(Options)) Temp->SetModified(Options.ModifiedUnix, Options.ModifiedNs);
    Temp->Close();
    const std::string Leaf = LeafOf(LocalName);
    if (Options.StillAsDecided && !Options.StillAsDecided(LocalName, Directory.Stat(Leaf))) {
      throw TChangedHere(LocalName);
    }
    // The old file stays in place until the new one replaces it in one step;
    // with an Install of its own, where there is an old file, that does it.
    if (!Options.Install) {
      Directory.Replace(TempLeaf, Leaf);
    } else if (!Directory.MoveIfAbsent(TempLeaf, Leaf)) {
      Options.Install(Directory.RelDir().empty() ? TempLeaf : Directory.RelDir() + "/" + TempLeaf,
                      LocalName);
    }
    // As the disk keeps it: some file systems round the time, or set it
    // again when the file is closed.
    if (Options.Written) *Options.Written = Directory.Stat(Leaf);
  } catch (const platform::TVolumeError& Error) {
    Temp.reset();
    Directory.RemoveFile(TempLeaf);
    RethrowNamed(Error, LocalName, Size);
  } catch (const platform::TError&) {
    Temp.reset();
    Directory.RemoveFile(TempLeaf);
    if (Options.CheckFolder) Options.CheckFolder();
    throw;
  } catch (...) {
    Temp.reset();
    Directory.RemoveFile(TempLeaf);
    throw;
  }
  return true;
}

// Receives Size bytes into a temporary file of its own beside LocalName and
// installs it. False (temporary file gone) when the peer fails or the
// transfer is cancelled; local errors throw after removing it.
bool ReceiveAndInstall(TPeerLink& Connection, TTargetDirectory& Target,
                       const std::string& Folder, const std::string& LocalName, int64_t Size,
                       const TDownloadOptions& Options, int64_t& Taken) {
  return WriteAndInstall(Target, Folder, LocalName, Size, Options, [&](platform::TFileWriter& File) {
    return ReceiveContent(Connection, File, 0, Size, Options, Taken);
  });
}

// How a download built on a file here ended.
enum TBaseOutcome {
  boInstalled,
  boBroken,  // the peer failed, or its file changed meanwhile: nothing installed
  boWhole,   // the blocks are of no use here: the file is to come whole
};

// A file here that a download builds on: of the peer's blocks, those it
// holds whole (the first Whole) are copied to the new file at their places
// before anything is compared, and the digest of each is known: hashed from
// the bytes copied, or from the cache for this very version of the file.
struct TBase {
  std::unique_ptr<platform::TFileReader> File;
  platform::TFileReader::TVersion Version;
  uint32_t Whole = 0;
  std::vector<TBlockDigest> Digests;
};

// Files here hashed for downloads at once: each holds DigestReadBytes.
TDigestTurns BuildTurns(MaxDigestsAtOnce);

// The first Length bytes of Base copied to File at their places, hashed as
// copied, in its turn. False when Base cannot be read or the download is
// cancelled.
bool CopyAndHash(TBase& Base, int64_t Length, int64_t BlockSize, const TDownloadOptions& Options,
                 const std::function<void(int64_t Offset, std::string_view Bytes)>& Write) {
  const auto GoOn = [&] { return !Cancelled(Options); };
  const TDigestTurns::TTurn Turn(BuildTurns, -1, GoOn);
  return Turn.Held() &&
         DigestBlocks(*Base.File, Length, BlockSize, Base.Digests, {}, Write, GoOn);
}

// Copies Base's whole blocks (in the block layout of a file of Size bytes)
// to File and learns their digests. False when Base cannot be read.
bool CopyBaseBlocks(TBase& Base, platform::TFileWriter& File, int64_t Size,
                    const TDownloadOptions& Options) {
  const int64_t BlockSize = BlockSizeFor(Size);
  const uint32_t Count = BlockCountFor(Size);
  while (Base.Whole < Count &&
         int64_t(Base.Whole) * BlockSize + BlockLength(Size, Base.Whole) <= Base.Version.Size) {
    ++Base.Whole;
  }
  const int64_t Length = std::min(Size, int64_t(Base.Whole) * BlockSize);
  int64_t Copied = 0;
  auto Write = [&](int64_t Offset, std::string_view Bytes) {
    File.Seek(Offset);
    File.Write(Bytes.data(), Bytes.size());
    Copied += int64_t(Bytes.size());
    if (Options.OnProgress) Options.OnProgress(Copied, Size);
  };
  std::shared_ptr<const TBlockDigests> Known;
  if (Options.Digests) Known = Options.Digests->Find(Options.BaseName, Base.Version);
  if (!Known || Known->BlockSize != BlockSize || Known->Digests.size() < Base.Whole) {
    return CopyAndHash(Base, Length, BlockSize, Options, Write);
  }
  // Known for this version: copied without hashing, but for a last block
  // of the peer's that ends inside one of this file's.
  Base.Digests.assign(Known->Digests.begin(), Known->Digests.begin() + Base.Whole);
  // Copied by the system, a few blocks at a time for the progress line.
  while (Copied < Length) {
    const int64_t Want = std::min<int64_t>(Length - Copied, 64 * BlockSize);
    if (!platform::CopyBytes(*Base.File, File, Want)) return false;
    Copied += Want;
    if (Options.OnProgress) Options.OnProgress(Copied, Size);
  }
  if (Base.Whole > 0 && Length % BlockSize != 0 &&
      BlockLength(Base.Version.Size, Base.Whole - 1) != BlockLength(Size, Base.Whole - 1)) {
    const int64_t Last = int64_t(Base.Whole - 1) * BlockSize;
    if (!DigestOfBytes(*Base.File, Last, Length - Last, Base.Digests.back())) return false;
  }
  // Bytes not hashed here are the cached version's only while nothing was
  // written to the file: the version the cache knows, to its change time (a
  // write whose time was put back shows only there). Otherwise, or when it
  // was only moved (to the trash by a delete notice), it is copied again and
  // hashed as copied.
  if (Base.File->Version() == Base.Version) return true;
  Copied = 0;
  return CopyAndHash(Base, Length, BlockSize, Options, Write);
}

// The peer's digests as cmdBlockDigests gives them; Missing receives the
// blocks that Base does not hold as they are.
TBaseOutcome CompareBlocks(TPeerLink& Link, const TBase& Base, const TDownloadOptions& Options,
                           std::vector<TBlockDigest>& Digests, std::vector<uint32_t>& Missing) {
  for (uint32_t i = 0; i < Digests.size(); ++i) {
    if (Cancelled(Options) || !Link.Receive(Digests[i].data(), Digests[i].size())) return boBroken;
    if (i >= Base.Whole || Base.Digests[i] != Digests[i]) Missing.push_back(i);
  }
  unsigned char Same = 0;
  return Link.Receive(&Same, 1) && Same == 1 ? boInstalled : boBroken;
}

// Receives the Missing blocks (cmdGetRanges) into File, each checked
// against its digest.
TBaseOutcome TakeMissingBlocks(const std::string& Address, uint16_t Port,
                               const std::string& RemoteName, platform::TFileWriter& File,
                               int64_t Size, const TDownloadOptions& Options,
                               const std::vector<TBlockDigest>& Digests,
                               const std::vector<uint32_t>& Missing) {
  TPeerLink Link(Address, Port, Options.Cancel);
  if (!Link.Open()) return boBroken;
  const std::string Request =
      EncodeRangesRequest(RemoteName, Size, Options.ModifiedUnix, RangesOfBlocks(Missing, Size));
  Link->SendAll(Request.data(), Request.size());
  // Closed without an answer: the peer answered the digests, so it has
  // the command; the file changed meanwhile, or the peer is stopping.
  unsigned char Fields[16];
  if (!Link.Receive(Fields, 16)) return boBroken;
  // Another version by now: this one is no more to be had.
  if (GetI64(Fields) != Size || !WithinASecond(GetI64(Fields + 8), Options.ModifiedUnix)) {
    return boBroken;
  }
  // A block (up to a GiB) comes a piece at a time, hashed and written as it
  // comes: one that turns out wrong leaves the whole build unused.
  const int64_t BlockSize = BlockSizeFor(Size);
  std::vector<char> Piece(size_t(std::min<int64_t>(BlockSize, int64_t(ReceivePieceBytes))));
  for (uint32_t i : Missing) {
    const int64_t Length = BlockLength(Size, i);
    File.Seek(int64_t(i) * BlockSize);
    platform::TSha256 Hash;
    for (int64_t Left = Length; Left > 0;) {
      const size_t Want = size_t(std::min<int64_t>(Left, int64_t(Piece.size())));
      if (Cancelled(Options) || !Link.Receive(Piece.data(), Want)) return boBroken;
      if (Options.Received) *Options.Received += int64_t(Want);
      Hash.Update(Piece.data(), Want);
      File.Write(Piece.data(), Want);
      Left -= int64_t(Want);
    }
    // Not the bytes its digests promised.
    if (Hash.Final() != Digests[i]) return boBroken;
    if (Options.OnProgress) Options.OnProgress(int64_t(i) * BlockSize + Length, Size);
  }
  unsigned char Same = 0;
  return Link.Receive(&Same, 1) && Same == 1 ? boInstalled : boBroken;
}

// What a download learnt of the file it installed as LocalName: the
// digests of each block, kept for as long as the file stays that version.
void KeepDigests(const std::string& Folder, const std::string& LocalName,
                 std::vector<TBlockDigest> Digests, const TDownloadOptions& Options) {
  if (!Options.Digests) return;
  auto Installed = platform::TFileReader::OpenBelow(Folder, LocalName);
  if (!Installed) return;
  const platform::TFileReader::TVersion Version = Installed->Version();
  // Only the file as it was put in place: its size and its time to the nanosecond.
  if (Version.Size != Options.ExpectedSize ||
      Version.ModifiedNs != Options.ModifiedUnix * 1000000000 + Options.ModifiedNs) {
    return;
  }
  auto Known = std::make_shared<TBlockDigests>();
  Known->BlockSize = BlockSizeFor(Options.ExpectedSize);
  Known->Digests = std::move(Digests);
  Options.Digests->Add(LocalName, Version, std::move(Known));
}

// The peer's version of RemoteName (Options.ExpectedSize, ModifiedUnix)
// built from the blocks of Options.BaseName that it shares and the others
// fetched, then installed as any download. The base is copied while the
// peer computes its digests: most blocks are expected to be the same, and
// the few that differ are written over.
TBaseOutcome DownloadOnBase(const std::string& Address, uint16_t Port,
                            const std::string& RemoteName, const std::string& Folder,
                            const std::string& LocalName, const TDownloadOptions& Options) {
  const int64_t Size = Options.ExpectedSize;
  TBase Base;
  Base.File = platform::TFileReader::OpenBelow(Folder, Options.BaseName);
  if (!Base.File) return boWhole;
  Base.Version = Base.File->Version();
  TPeerLink Link(Address, Port, Options.Cancel);
  if (!Link.Open()) return boBroken;
  const std::string Request = EncodeBlockDigestsRequest(RemoteName, Size, Options.ModifiedUnix);
  Link->SendAll(Request.data(), Request.size());
  std::vector<TBlockDigest> Digests(BlockCountFor(Size));
  TBaseOutcome Outcome = boBroken;
  TTargetDirectory Target;
  const bool Installed =
      WriteAndInstall(Target, Folder, LocalName, Size, Options, [&](platform::TFileWriter& File) {
        const bool Copied = CopyBaseBlocks(Base, File, Size, Options);
        // Closed before the install: Windows replaces no file that is open.
        Base.File.reset();
        if (!Copied || Cancelled(Options)) return false;
        int64_t Answer = -1;
        unsigned char Fields[12];
        if (!Link.ReadSize(Answer)) {
          // A peer without the command closes at its byte, before any answer;
          // one that has answered before is stopping, or failed this once.
          if (Link->PeerEnded() && !Cancelled(Options) && !Options.Peer->HasBlocks) {
            Options.Peer->LacksBlocks = true;
            Outcome = boWhole;
          }
          return false;
        }
        Options.Peer->HasBlocks = true;
        // Not the version asked for: the whole request tells what there is.
        if (Answer != Size) {
          Outcome = boWhole;
          return false;
        }
        if (!Link.Receive(Fields, 12)) return false;
        if (!WithinASecond(GetI64(Fields), Options.ModifiedUnix) ||
            int64_t(GetU32(Fields + 8)) != BlockSizeFor(Size)) {
          Outcome = boWhole;
          return false;
        }
        std::vector<uint32_t> Missing;
        Outcome = CompareBlocks(Link, Base, Options, Digests, Missing);
        if (Outcome != boInstalled) return false;
        // Mostly another file: whole, it costs the peer no more reads.
        if (Missing.size() * 2 > Digests.size()) {
          Outcome = boWhole;
          return false;
        }
        if (!Missing.empty()) {
          Outcome =
              TakeMissingBlocks(Address, Port, RemoteName, File, Size, Options, Digests, Missing);
        }
        // Every block has now been written: the file ends at Size.
        return Outcome == boInstalled;
      });
  if (Installed) KeepDigests(Folder, LocalName, std::move(Digests), Options);
  return Outcome;
}

std::string PartDirectory(const std::string& Folder) {
  std::string Path = Folder;
  if (Path.empty() || Path.back() != platform::PathSeparator) Path += platform::PathSeparator;
  return Path + PartialDirName;
}

// Part files of one process: two runs never write to the same part.
std::mutex PartsLock;
std::set<std::string> PartsInUse;  // guarded by PartsLock

// The last one out removes the part folder when nothing is left in it.
class TPartClaim {
 public:
  TPartClaim(const std::string& Folder, std::string Name) : Folder(Folder), Name(std::move(Name)) {
    std::lock_guard<std::mutex> Hold(PartsLock);
    Owned = PartsInUse.insert(this->Name).second;
  }
  ~TPartClaim() {
    if (!Owned) return;
    std::lock_guard<std::mutex> Hold(PartsLock);
    PartsInUse.erase(Name);
    if (PartsInUse.empty()) platform::RemoveEmptyDirectoryBelow(Folder, PartialDirName);
  }
  TPartClaim(const TPartClaim&) = delete;
  TPartClaim& operator=(const TPartClaim&) = delete;

  const std::string& Folder;
  const std::string Name;
  bool Owned = false;
};

// The part of LocalName for a peer file of Size bytes and the given time:
// "<16 hex digits of the name's hash>-<size>-<time>.pondixtmp".
std::string PartLeafPrefix(const std::string& LocalName) {
  platform::TSha256 Hash;
  Hash.Update(LocalName.data(), LocalName.size());
  return platform::DigestHex(Hash.Final()).substr(0, 16) + "-";
}

std::string PartName(const std::string& LocalName, int64_t Size, int64_t ModifiedUnix) {
  return std::string(PartialDirName) + "/" + PartLeafPrefix(LocalName) + std::to_string(Size) +
         "-" + std::to_string(ModifiedUnix) + ".pondixtmp";
}

// Parts of LocalName for another size or time are of no more use.
void RemoveOtherParts(const std::string& Folder, const std::string& LocalName,
                      const std::string& Keep) {
  std::vector<platform::TDirItem> Items;
  if (!platform::ReadDirectory(PartDirectory(Folder), Items)) return;
  const std::string Prefix = PartLeafPrefix(LocalName);
  for (const platform::TDirItem& Item : Items) {
    const std::string Rel = std::string(PartialDirName) + "/" + Item.Name;
    if (Item.Kind == platform::TDirItem::diFile && Item.Name.compare(0, Prefix.size(), Prefix) == 0 &&
        Rel != Keep) {
      DiscardTemp(Folder, Rel);
    }
  }
}

// Opens the part afresh, empty.
std::unique_ptr<platform::TFileWriter> RestartPart(std::unique_ptr<platform::TFileWriter> Part,
                                                   const std::string& Folder,
                                                   const std::string& PartRel) {
  Part.reset();
  platform::RemoveFileBelow(Folder, PartRel);
  int64_t Length = 0;
  return platform::TFileWriter::OpenEndBelow(Folder, PartRel, Length);
}

// What a part holds, and the digest of it.
struct TPartHeld {
  int64_t Length = 0;
  std::array<uint8_t, PrefixDigestSize> Digest{};
};

// Read before the part is opened for writing (Windows shares no file being
// written); none when there is no part or it cannot be read.
std::optional<TPartHeld> ReadPart(const std::string& Folder, const std::string& PartRel) {
  auto Part = platform::TFileReader::OpenBelow(Folder, PartRel);
  if (!Part) return std::nullopt;
  platform::TSha256 Hash;
  std::vector<char> Piece(ReceivePieceBytes);
  TPartHeld Held;
  for (;;) {
    const int64_t Got = Part->Read(Piece.data(), Piece.size());
    if (Got < 0) return std::nullopt;
    if (Got == 0) break;
    Hash.Update(Piece.data(), size_t(Got));
    Held.Length += Got;
  }
  Held.Digest = Hash.Final();
  return Held;
}

// Asks for the version of RemoteName that Options expect (its size and
// time), from Offset on, the first Offset bytes having Digest. False when
// no answer came; a peer without cmdGetFileRest is then recorded.
bool AskForVersion(TPeerLink& Link, const std::string& RemoteName, int64_t Offset,
                   const std::array<uint8_t, PrefixDigestSize>& Digest,
                   const TDownloadOptions& Options, int64_t& Answer) {
  const std::string Request = EncodeGetFileRestRequest(RemoteName, Offset, Options.ExpectedSize,
                                                       Options.ModifiedUnix, Digest);
  TPeerAbilities& Peer = *Options.Peer;
  const bool Answered = Link.Ask(Request, Answer);
  if (Answered) {
    Peer.HasGetFileRest = true;
  } else if (Link->PeerEnded() && !Cancelled(Options)) {
    // A peer without the command closes at its byte, before any answer.
    Peer.LacksGetFileRest = true;
  }
  Peer.TryingGetFileRest = false;  // a broken try tells nothing: another may try
  return Answered;
}

// True when this request may use cmdGetFileRest: the peer has answered it,
// or it is not known yet and no other request is trying it now.
bool MayAskForVersion(TPeerAbilities& Peer) {
  if (Peer.LacksGetFileRest) return false;
  return Peer.HasGetFileRest || !Peer.TryingGetFileRest.exchange(true);
}

// The digest of nothing: cmdGetFileRest from offset 0.
std::array<uint8_t, PrefixDigestSize> EmptyDigest() {
  platform::TSha256 Hash;
  return Hash.Final();
}

// A link on which the peer has answered a request for the whole of
// RemoteName (Size, -1 for none). Where Options know the version and the
// peer can tell, it sends the file only as long as it is that version;
// else it is asked by cmdGetFile. None when no answer came.
std::unique_ptr<TPeerLink> AskWhole(const std::string& Address, uint16_t Port,
                                    const std::string& RemoteName, const TDownloadOptions& Options,
                                    int64_t& Size) {
  auto Link = std::make_unique<TPeerLink>(Address, Port, Options.Cancel);
  if (!Link->Open()) return nullptr;
  if (Options.Peer && Options.ExpectedSize >= 0 && Options.ModifiedUnix != 0 &&
      MayAskForVersion(*Options.Peer)) {
    if (AskForVersion(*Link, RemoteName, 0, EmptyDigest(), Options, Size)) return Link;
    if (!Options.Peer->LacksGetFileRest) return nullptr;  // broken on the way
    Link = std::make_unique<TPeerLink>(Address, Port, Options.Cancel);
    if (!Link->Open()) return nullptr;
  }
  if (!Link->Ask(EncodeNameRequest(cmdGetFile, RemoteName), Size)) return nullptr;
  return Link;
}

// The download of a large file through its part: the rest of it when a
// part is there and the peer's file begins with it, else all of it.
bool DownloadThroughPart(const std::string& Address, uint16_t Port, const std::string& RemoteName,
                         const std::string& Folder, const std::string& LocalName,
                         const TDownloadOptions& Options, const std::string& PartRel) {
  const int64_t Size = Options.ExpectedSize;
  platform::CreateDirectoriesBelow(Folder, PartialDirName);
  RemoveOtherParts(Folder, LocalName, PartRel);
  std::optional<TPartHeld> Held;
  if (!Options.Peer->LacksGetFileRest) Held = ReadPart(Folder, PartRel);
  int64_t Have = 0;
  auto Part = platform::TFileWriter::OpenEndBelow(Folder, PartRel, Have);
  try {
    int64_t Answer = -1;
    std::unique_ptr<TPeerLink> Link;
    if (Have > Size) {
      Part = RestartPart(std::move(Part), Folder, PartRel);
      Have = 0;
    }
    // Without a way to prove the part is of the peer's file, it starts over.
    if (Have > 0 && Held && Held->Length == Have && MayAskForVersion(*Options.Peer)) {
      Link = std::make_unique<TPeerLink>(Address, Port, Options.Cancel);
      if (!Link->Open()) {
        Options.Peer->TryingGetFileRest = false;
        return false;
      }
      if (!AskForVersion(*Link, RemoteName, Have, Held->Digest, Options, Answer)) {
        if (!Options.Peer->LacksGetFileRest) return false;  // broken on the way: the part waits
      }
      if (Answer >= 0 && Answer != Size) return false;  // not an answer to this request
      // Another version, no such file, or no way to tell: the whole file,
      // on a new connection.
      if (Answer < 0) Link.reset();
    }
    if (!Link) {
      if (Have > 0) Part = RestartPart(std::move(Part), Folder, PartRel);
      Have = 0;
      Link = AskWhole(Address, Port, RemoteName, Options, Answer);
      if (!Link) return false;
      if (Answer != Size) {
        // No such file there any more, or another one than the list said.
        Part.reset();
        DiscardTemp(Folder, PartRel);
        return false;
      }
    }
    int64_t Taken = 0;
    if (!ReceiveContent(*Link, *Part, Have, Size, Options, Taken)) return false;  // kept
    if (Options.CheckFolder) Options.CheckFolder();
    CreateTargetDirectory(Folder, DirectoryOf(LocalName), Options);
    Install(*Part, Folder, PartRel, LocalName, Options);
  } catch (const platform::TVolumeError& Error) {
    Part.reset();
    DiscardTemp(Folder, PartRel);
    RethrowNamed(Error, LocalName, Size);
  } catch (...) {
    // A local failure: the part is not to be trusted, nor worth its space.
    Part.reset();
    DiscardTemp(Folder, PartRel);
    throw;
  }
  return true;
}

}  // namespace

void SetRequestGroup(std::shared_ptr<const TTlsContext> Tls) {
  std::lock_guard<std::mutex> Hold(GroupLock);
  Group = std::move(Tls);
}

std::shared_ptr<const TTlsContext> RequestGroup() {
  std::lock_guard<std::mutex> Hold(GroupLock);
  return Group;
}

void TTransferCancel::Cancel() {
  std::lock_guard<std::mutex> Hold(Lock);
  Done = true;
  for (platform::TConnection* Connection : Open) Connection->Shutdown();
}

bool TTransferCancel::Enter(platform::TConnection* Connection) {
  std::lock_guard<std::mutex> Hold(Lock);
  if (Done) return false;
  Open.insert(Connection);
  return true;
}

void TTransferCancel::Leave(platform::TConnection* Connection) {
  std::lock_guard<std::mutex> Hold(Lock);
  Open.erase(Connection);
}

bool RequestFileList(const std::string& Address, uint16_t Port, TFileEntries& Files,
                     TTransferCancel* Cancel) {
  Files.clear();
  TPeerLink Link(Address, Port, Cancel);
  if (!Link.Open()) return false;
  const uint8_t Command = cmdFileList;
  Link->SendAll(&Command, 1);
  unsigned char LengthBytes[4];
  if (!Link->ReceiveExact(LengthBytes, 4)) return false;
  uint32_t Length = GetU32(LengthBytes);
  if (Length == 0 || Length > MaxPayloadSize) return false;
  std::string Payload;
  if (!ReceivePayload(*Link, Length, &Payload) || (Cancel && Cancel->Cancelled())) return false;
  Files = DecodeFileList(Payload);
  return true;
}

bool RequestListChanges(const std::string& Address, uint16_t Port, const TListPosition& Known,
                        TListChanges& Changes, TPeerAbilities& Peer, TTransferCancel* Cancel) {
  for (;;) {
    Changes = TListChanges{};
    const uint8_t Command = !Peer.LacksParents     ? cmdListSinceParents
                            : !Peer.LacksDeletions ? cmdListSinceDeletions
                                                   : cmdListSince;
    TPeerLink Link(Address, Port, Cancel);
    if (!Link.Open()) return false;
    const std::string Request = EncodeListSinceRequest(Known, Command);
    Link->SendAll(Request.data(), Request.size());
    unsigned char LengthBytes[4];
    if (!Link->ReceiveExact(LengthBytes, 4)) {
      // A peer without the command closes at its byte, before any answer:
      // one of an older version is asked the older question straight away.
      if (!Link->PeerEnded() || (Cancel && Cancel->Cancelled())) return false;
      if (Command == cmdListSince) {
        Peer.LacksListSince = true;
        return false;
      }
      (Command == cmdListSinceParents ? Peer.LacksParents : Peer.LacksDeletions) = true;
      continue;
    }
    const uint32_t Length = GetU32(LengthBytes);
    if (Length == 0 || Length > MaxPayloadSize) return false;
    std::string Payload;
    if (!ReceivePayload(*Link, Length, &Payload) || (Cancel && Cancel->Cancelled())) return false;
    return DecodeListChanges(Payload, Changes, ListExtrasOf(Command));
  }
}

bool DownloadFile(const std::string& Address, uint16_t Port, const std::string& RemoteName,
                  const std::string& Folder, const std::string& LocalName,
                  const TDownloadOptions& Options) {
  if (RemoteName.size() > MaxNameSize) return false;  // no peer serves such a name
  if (Cancelled(Options)) return false;
  if (!Options.BaseName.empty() && Options.Peer && !Options.Peer->LacksBlocks &&
      Options.ExpectedSize > 0 && Options.ModifiedUnix != 0) {
    switch (DownloadOnBase(Address, Port, RemoteName, Folder, LocalName, Options)) {
      case boInstalled:
        return true;
      case boBroken:
        return false;
      case boWhole:
        break;
    }
  }
  if (Options.Peer && Options.ExpectedSize >= ResumeMinSize && Options.ModifiedUnix != 0) {
    const TPartClaim Claim(Folder, PartName(LocalName, Options.ExpectedSize, Options.ModifiedUnix));
    if (Claim.Owned) {
      return DownloadThroughPart(Address, Port, RemoteName, Folder, LocalName, Options, Claim.Name);
    }
    // Another run is fetching this very file: this one gets a copy of its own.
  }
  int64_t Size = -1;
  auto Link = AskWhole(Address, Port, RemoteName, Options, Size);
  if (!Link) return false;
  if (Size < 0) return false;  // the peer has no such file (or another one): nothing created
  // Another size than the list said: another version, which a later list tells of.
  if (Options.ExpectedSize >= 0 && Size != Options.ExpectedSize) return false;
  int64_t Taken = 0;
  TTargetDirectory Target;
  return ReceiveAndInstall(*Link, Target, Folder, LocalName, Size, Options, Taken);
}

bool DownloadFiles(const std::string& Address, uint16_t Port, const std::string& Folder,
                   const std::vector<TBatchFile>& Files, const TDownloadOptions& Options,
                   std::vector<TBatchResult>& Results,
                   const std::function<void(size_t Index)>& OnInstalled) {
  Results.assign(Files.size(), TBatchResult{});
  if (!Options.Peer || Options.Peer->LacksGetFiles) return false;
  // Names no peer serves are left out of the request.
  std::vector<std::string> Names;
  std::vector<size_t> Asked;
  for (size_t i = 0; i < Files.size(); ++i) {
    if (Files[i].RemoteName.size() > MaxNameSize) {
      Results[i].Outcome = TBatchResult::brMissing;
      continue;
    }
    Names.push_back(Files[i].RemoteName);
    Asked.push_back(i);
  }
  if (Names.empty()) return true;
  TPeerLink Link(Address, Port, Options.Cancel);
  if (!Link.Open()) return true;
  TTargetDirectory Target;
  const std::string Request = EncodeGetFilesRequest(Names);
  Link->SendAll(Request.data(), Request.size());
  for (size_t n = 0; n < Asked.size(); ++n) {
    const size_t i = Asked[n];
    int64_t Size = -1;
    if (Cancelled(Options)) return true;
    if (!Link.ReadSize(Size)) {
      // A peer without the command closes at its byte, before any answer.
      if (n == 0 && Link->PeerEnded()) {
        Options.Peer->LacksGetFiles = true;
        return false;
      }
      return true;
    }
    Options.Peer->HasGetFiles = true;
    if (Size < 0) {
      Results[i].Outcome = TBatchResult::brMissing;
      continue;
    }
    if (Files[i].Size >= 0 && Size != Files[i].Size) {
      // Not the version the list told of: not installed under its time.
      Results[i].Outcome = TBatchResult::brOtherVersion;
      if (!SkipContent(Link, Size)) return true;
      continue;
    }
    TDownloadOptions One;
    One.ModifiedUnix = Files[i].ModifiedUnix;
    One.ModifiedNs = Files[i].ModifiedNs;
    One.Executable = Files[i].Executable;
    One.OnDirectoryCreated = Options.OnDirectoryCreated;
    One.Cancel = Options.Cancel;
    One.Install = Options.Install;
    One.StillAsDecided = Options.StillAsDecided;
    One.CheckFolder = Options.CheckFolder;
    One.Written = &Results[i].Written;
    int64_t Taken = 0;
    try {
      if (!ReceiveAndInstall(Link, Target, Folder, Files[i].LocalName, Size, One, Taken)) {
        return true;
      }
    } catch (const platform::TVolumeError&) {
      throw;
    } catch (const TChangedHere&) {
      Results[i].Outcome = TBatchResult::brChangedHere;
      continue;
    } catch (const platform::TError& Error) {
      // This name only: the answers after it still come.
      Results[i].Outcome = TBatchResult::brFailed;
      Results[i].Error = Error.what();
      if (!SkipContent(Link, Size - Taken)) return true;
      continue;
    }
    Results[i].Outcome = TBatchResult::brInstalled;
    if (OnInstalled) OnInstalled(i);
  }
  return true;
}

void RemoveStalePartials(const std::string& Folder) {
  std::vector<platform::TDirItem> Items;
  if (!platform::ReadDirectory(PartDirectory(Folder), Items)) return;
  const int64_t Now = platform::UnixTimeMs() / 1000;
  for (const platform::TDirItem& Item : Items) {
    if (Item.Kind == platform::TDirItem::diFile && Now - Item.ModifiedUnix > PartialMaxAgeSeconds) {
      DiscardTemp(Folder, std::string(PartialDirName) + "/" + Item.Name);
    }
  }
  platform::RemoveEmptyDirectoryBelow(Folder, PartialDirName);
}

namespace {

// One notice down a connection of its own.
bool SendNotice(const std::string& Address, uint16_t Port, const std::string& Request,
                TTransferCancel* Cancel) {
  TPeerLink Link(Address, Port, Cancel, NoticeConnectMs, ClientTimeoutMs);
  return Link.Open() && Link->SendAll(Request.data(), Request.size());
}

}  // namespace

bool SendDeleteNotice(const std::string& Address, uint16_t Port, const std::string& Name,
                      TTransferCancel* Cancel) {
  // A longer name would be cut by its 16-bit length and could name another file.
  if (Name.size() > MaxNameSize) return false;
  return SendNotice(Address, Port, EncodeNameRequest(cmdDeleted, Name), Cancel);
}

bool SendSyncRequest(const std::string& Address, uint16_t Port, TTransferCancel* Cancel) {
  return SendNotice(Address, Port, std::string(1, char(cmdSyncRequest)), Cancel);
}

bool SendClipboard(const std::string& Address, uint16_t Port, const std::string& Text,
                   TTransferCancel* Cancel) {
  std::string Request(1, char(cmdClipboard));
  PutU32(Request, uint32_t(Text.size()));
  Request.append(Text);
  return SendNotice(Address, Port, Request, Cancel);
}

}  // namespace pondix
