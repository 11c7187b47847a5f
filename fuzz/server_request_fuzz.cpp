// Every byte a client sends to the transfer server, over a real loopback
// connection. Each input is one request; the answer and the callbacks it
// causes are checked against the request layouts, and no request may ever
// read a file outside the served folder, through a link or otherwise.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/types.h"
#include "net/blocks.h"
#include "net/protocol.h"
#include "net/safe_name.h"
#include "net/transfer_server.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/sha256.h"
#include "platform/socket.h"
#include "platform/spin_lock.h"

namespace {

using namespace pondix;
namespace fs = std::filesystem;

// Long enough that a loaded machine never trips it, short enough to beat
// the fuzzer's own 20 s limit, so a stuck request shows up as a stuck server.
constexpr int ClientTimeoutMs = 15000;
constexpr size_t MaxInputSize = 4096;
constexpr int64_t MaxServedSize = 1 << 20;  // larger than any file in the folder

// The fixture's temporary folder; a failing run aborts past its destructor.
fs::path TemporaryRoot;

[[noreturn]] void Fail(const char* What) {
  std::fprintf(stderr, "server_request_fuzz: %s\n", What);
  std::error_code Ignored;
  if (!TemporaryRoot.empty()) fs::remove_all(TemporaryRoot, Ignored);
  std::abort();
}

void Require(bool Condition, const char* What) {
  if (!Condition) Fail(What);
}

void WriteFile(const fs::path& Path, std::string_view Content) {
  fs::create_directories(Path.parent_path());
  std::ofstream Out(Path, std::ios::binary);
  Out.write(Content.data(), std::streamsize(Content.size()));
  Require(bool(Out), "cannot write a fixture file");
}

struct TCall {
  char Kind;  // 'd'elete notice, 's'ync request, 'c'lipboard
  std::string Text;
  bool operator==(const TCall&) const = default;
};

// One server for the whole run, on a folder that holds a few files and
// links that lead out of it.
class TServedFolder {
 public:
  TServedFolder() {
    char Template[] = "/tmp/pondix-fuzz-XXXXXX";
    Require(mkdtemp(Template) != nullptr, "cannot create a temporary folder");
    Root = Template;
    TemporaryRoot = Root;
    fs::path Folder = Root / "folder";
    fs::path Outside = Root / "outside";

    Contents["a.txt"] = "hello";
    Contents["sub/b.txt"] = "bee\n";
    Contents["empty.txt"] = "";
    std::string Big(TransferChunkSize + 4465, '\0');
    for (size_t i = 0; i < Big.size(); ++i) Big[i] = char(i * 7 + i / 251);
    Contents["sub/deep/big.bin"] = Big;  // more than one chunk
    for (const auto& [Name, Content] : Contents) WriteFile(Folder / Name, Content);
    fs::create_directories(Folder / "dir");
    WriteFile(Outside / "secret.txt", "not for the network");
    fs::create_symlink(Outside, Folder / "out");
    fs::create_symlink(Outside / "secret.txt", Folder / "peek.txt");
    fs::create_symlink(Outside, Folder / "sub" / "up");

    int64_t Time = 1700000000;
    for (const auto& [Name, Content] : Contents) {
      Require(platform::SetFileModifiedUnix((Folder / Name).string(), Time),
              "cannot set a fixture file's time");
      Times[Name] = Time;
      TFileEntry Entry;
      Entry.Name = Name;
      Entry.Size = int64_t(Content.size());
      Entry.Modified = UnixMsToDays(Time++ * 1000);
      Entry.Hash = std::string(64, char('a' + Files.size()));
      Files.push_back(Entry);
    }
    ListPayload = EncodeFileList(Files);

    TTcpServerThread::TCallbacks Callbacks;
    Callbacks.OnDeleteNotice = [this](const std::string& Name, const std::string&) {
      // What reaches this callback becomes a path that is deleted.
      Require(IsSafeWireName(Name), "a delete notice passed on an unsafe name");
      Record('d', Name);
    };
    Callbacks.OnSyncRequest = [this](const std::string& Address) { Record('s', Address); };
    Callbacks.OnClipboard = [this](const std::string& Text) { Record('c', Text); };
    Callbacks.IsKnownPeer = [](const std::string&) { return true; };
    Server = std::make_unique<TTcpServerThread>(0, Folder.string(), Files, FilesLock,
                                                std::move(Callbacks));
    Port = Server->ListeningPort();
    Require(Port != 0, "the server does not listen");
  }

  ~TServedFolder() {
    Server.reset();
    std::error_code Ignored;
    fs::remove_all(Root, Ignored);
    TemporaryRoot.clear();
  }

  uint16_t Port = 0;
  std::map<std::string, std::string> Contents;  // the regular files inside, by wire name
  std::map<std::string, int64_t> Times;         // their last-write times, Unix seconds
  std::string ListPayload;

  std::vector<TCall> TakeCalls() {
    std::lock_guard<std::mutex> Hold(CallsLock);
    return std::exchange(Calls, {});
  }

 private:
  void Record(char Kind, const std::string& Text) {
    std::lock_guard<std::mutex> Hold(CallsLock);
    Calls.push_back({Kind, Text});
  }

  fs::path Root;
  TFileEntries Files;
  platform::TSpinLock FilesLock;
  std::mutex CallsLock;  // callbacks run on the server's connection threads
  std::vector<TCall> Calls;
  std::unique_ptr<TTcpServerThread> Server;
};

// One file answer of commands 6, 7 and 9: -1 when File is none, else the
// file's size and its content from Offset.
struct TFileAnswer {
  const std::string* File = nullptr;
  size_t Offset = 0;
};

// What a request may be answered with.
struct TExpected {
  // Commands 6, 7 and 9: exactly these answers, or nothing at all when refused.
  bool Exact = false;
  std::vector<TFileAnswer> Answers;
  bool MayBeSilent = false;           // closed without a byte
  bool MayBeMissing = false;          // the i64 -1 alone
  const std::string* File = nullptr;  // this content, after its size
  const std::string* List = nullptr;  // this file-list payload, after its length
  // Command 8 to a server that keeps no generations: the whole list, as
  // command 1 gives it, in the compact answer.
  const std::string* Changes = nullptr;
  TListExtras Extras = lxNone;  // of the command asked
  std::vector<TCall> Calls;
  // Commands 10 and 11: exactly these bytes (none: refused), then the end.
  std::optional<std::string> Exactly;
  // The server hashes for a client only while it waits, silent, for the
  // digests: one that closes its side or sends more is taken as gone. A
  // whole request alone keeps the connection open; with bytes after it,
  // the answer may stop anywhere in Exactly.
  bool HoldOpen = false;
  bool MayStopShort = false;
};

// The name field of commands 2 and 3; false when the server must refuse
// the request before looking at the name (incomplete, empty, too long, "..").
bool AcceptedName(std::string_view Request, std::string& Name) {
  if (Request.size() < 2) return false;
  size_t Length = GetU16(Request.data());
  if (Length == 0 || Length > MaxNameSize || Request.size() - 2 < Length) return false;
  Name = std::string(Request.substr(2, Length));
  return Name.find("..") == std::string::npos;
}

// A u16-counted name as the server reads it; false when the server must
// refuse it (incomplete, too long, or not a safe wire name).
bool TakeName(std::string_view& Request, std::string& Name) {
  if (Request.size() < 2) return false;
  size_t Length = GetU16(Request.data());
  if (Length > MaxNameSize || Request.size() - 2 < Length) return false;
  Name = std::string(Request.substr(2, Length));
  Request.remove_prefix(2 + Length);
  return IsSafeWireName(Name);
}

// The names of a cmdGetFiles request; false when it must be refused.
bool TakeBatch(std::string_view Request, std::vector<std::string>& Names) {
  if (Request.size() < 2) return false;
  const size_t Count = GetU16(Request.data());
  Request.remove_prefix(2);
  if (Count == 0 || Count > MaxBatchFiles) return false;
  size_t NameBytes = 0;
  for (size_t i = 0; i < Count; ++i) {
    std::string Name;
    if (!TakeName(Request, Name)) return false;
    NameBytes += Name.size();
    if (NameBytes > MaxBatchNameBytes) return false;
    Names.push_back(std::move(Name));
  }
  return true;
}

TFileAnswer AnswerFor(const TServedFolder& Served, const std::string& Name) {
  auto Found = Served.Contents.find(Name);
  return Found == Served.Contents.end() ? TFileAnswer{} : TFileAnswer{&Found->second, 0};
}

// A name with its empty and "." components dropped, which names the same
// place below the folder.
std::string Simplified(std::string_view Name) {
  std::string Out;
  size_t Start = 0;
  for (;;) {
    size_t End = Name.find('/', Start);
    std::string_view Part = Name.substr(Start, End == Name.npos ? Name.npos : End - Start);
    if (!Part.empty() && Part != ".") Out.append(Out.empty() ? "" : "/").append(Part);
    if (End == Name.npos) return Out;
    Start = End + 1;
  }
}

// The whole answer to a block command, as the layouts in net/blocks.h say;
// empty for a request the server closes without a word.
std::string ExpectBlockAnswer(const TServedFolder& Served, uint8_t Command,
                              std::string_view Request) {
  std::string Name;
  if (!TakeName(Request, Name) || Request.size() < 16) return {};
  const int64_t Size = GetI64(Request.data());
  const int64_t Time = GetI64(Request.data() + 8);
  Request.remove_prefix(16);
  std::vector<TByteRange> Ranges;
  if (Command == cmdGetRanges) {
    if (Request.size() < 4) return {};
    const uint32_t Count = GetU32(Request.data());
    Request.remove_prefix(4);
    if (Count == 0 || Count > MaxRangeCount || Request.size() / 16 < Count) return {};
    for (uint32_t i = 0; i < Count; ++i)
      Ranges.push_back({GetI64(Request.data() + 16 * i), GetI64(Request.data() + 16 * i + 8)});
  }
  const TFileAnswer File = AnswerFor(Served, Name);
  const int64_t FileTime = File.File ? Served.Times.at(Name) : 0;
  const int64_t FileSize = File.File ? int64_t(File.File->size()) : -1;
  // Wide enough for any two times a peer may send.
  const __int128 Apart = __int128(FileTime) - Time;
  const bool AsAsked = File.File && FileSize == Size && Apart <= 1 && Apart >= -1;
  std::string Out;
  if (Command == cmdBlockDigests) {
    if (!AsAsked) {
      PutI64(Out, -1);
      return Out;
    }
    PutI64(Out, Size);
    PutI64(Out, FileTime);
    PutU32(Out, uint32_t(BlockSizeFor(Size)));
    for (uint32_t i = 0; i < BlockCountFor(Size); ++i) {
      platform::TSha256 Hash;
      Hash.Update(File.File->data() + i * BlockSizeFor(Size), size_t(BlockLength(Size, i)));
      const auto Digest = Hash.Final();
      Out.append(reinterpret_cast<const char*>(Digest.data()), Digest.size());
    }
    Out.push_back(1);
    return Out;
  }
  // Another version is told as such, whatever the ranges; bad ranges for
  // the version asked for get no answer.
  PutI64(Out, FileSize);
  PutI64(Out, FileTime);
  if (!AsAsked) return Out;
  if (!RangesFit(Ranges, FileSize)) return {};
  for (const TByteRange& Range : Ranges)
    Out.append(File.File->substr(size_t(Range.Offset), size_t(Range.Length)));
  Out.push_back(1);
  return Out;
}

TExpected Expect(const TServedFolder& Served, std::string_view Input) {
  TExpected Want;
  if (Input.empty()) {
    Want.MayBeSilent = true;
    return Want;
  }
  std::string_view Request = Input.substr(1);
  std::string Name;
  switch (uint8_t(Input[0])) {
    case cmdFileList:
      Want.List = &Served.ListPayload;
      break;
    case cmdListSince:
    case cmdListSinceDeletions:
    case cmdListSinceParents:
      if (Request.size() >= ListSinceRequestSize - 1) {
        Want.Changes = &Served.ListPayload;
        Want.Extras = ListExtrasOf(uint8_t(Input[0]));
      } else {
        Want.MayBeSilent = true;
      }
      break;
    case cmdGetFile:
      if (!AcceptedName(Request, Name)) {
        Want.MayBeSilent = true;
      } else if (IsSafeWireName(Name)) {
        // A well-formed name: the file's content if it is one of the regular
        // files inside, else -1 (a directory, a link, nothing at all).
        auto Found = Served.Contents.find(Name);
        if (Found != Served.Contents.end())
          Want.File = &Found->second;
        else
          Want.MayBeMissing = true;
      } else {
        // An odd spelling ("./a.txt", "/a.txt", "a//b"): refused, missing, or
        // at most the file inside that it spells.
        Want.MayBeSilent = Want.MayBeMissing = true;
        auto Found = Served.Contents.find(Simplified(Name));
        if (Found != Served.Contents.end() && Name.find('\0') == Name.npos)
          Want.File = &Found->second;
      }
      break;
    case cmdDeleted:
      Want.MayBeSilent = true;
      if (AcceptedName(Request, Name) && IsSafeWireName(Name)) Want.Calls.push_back({'d', Name});
      break;
    case cmdSyncRequest:
      Want.MayBeSilent = true;
      Want.Calls.push_back({'s', ""});  // loopback gives the empty address
      break;
    case cmdClipboard:
      Want.MayBeSilent = true;
      if (Request.size() >= 4) {
        uint32_t Length = GetU32(Request.data());
        if (Length >= 1 && Length <= MaxPayloadSize && Request.size() - 4 >= Length)
          Want.Calls.push_back({'c', std::string(Request.substr(4, Length))});
      }
      break;
    case cmdGetFiles: {
      Want.Exact = true;
      std::vector<std::string> Names;
      if (!TakeBatch(Request, Names)) break;
      for (const std::string& Each : Names) Want.Answers.push_back(AnswerFor(Served, Each));
      break;
    }
    case cmdGetFileFrom: {
      // Size and time prove nothing: a well-formed request is answered -1,
      // at any time the peer sends.
      Want.Exact = true;
      if (!TakeName(Request, Name) || Request.size() < 24) break;
      if (GetI64(Request.data()) < 0 || GetI64(Request.data() + 8) < 0) break;
      Want.Answers.push_back(TFileAnswer{});
      break;
    }
    case cmdGetFileRest: {
      Want.Exact = true;
      if (!TakeName(Request, Name) || Request.size() < 24 + PrefixDigestSize) break;
      const int64_t Offset = GetI64(Request.data());
      const int64_t Size = GetI64(Request.data() + 8);
      const int64_t Time = GetI64(Request.data() + 16);
      if (Offset < 0 || Size < 0) break;
      TFileAnswer Answer = AnswerFor(Served, Name);
      if (Answer.File) {
        // Wide enough for any two times a peer may send.
        const __int128 Apart = __int128(Served.Times.at(Name)) - Time;
        if (int64_t(Answer.File->size()) != Size || Apart > 1 || Apart < -1) {
          Answer = TFileAnswer{};
        } else if (Offset > Size) {
          break;  // refused
        } else {
          platform::TSha256 Hash;
          Hash.Update(Answer.File->data(), size_t(Offset));
          const auto Digest = Hash.Final();
          if (std::memcmp(Digest.data(), Request.data() + 24, PrefixDigestSize) == 0) {
            Answer.Offset = size_t(Offset);
          } else {
            Answer = TFileAnswer{};
          }
        }
      }
      Want.Answers.push_back(Answer);
      break;
    }
    case cmdBlockDigests:
    case cmdGetRanges:
      Want.Exactly = ExpectBlockAnswer(Served, uint8_t(Input[0]), Request);
      // Digests to come (more than the -1 of another version).
      if (uint8_t(Input[0]) == cmdBlockDigests && Want.Exactly->size() > 8) {
        const size_t RequestBytes = 1 + 2 + GetU16(Request.data()) + 16;
        (Input.size() == RequestBytes ? Want.HoldOpen : Want.MayStopShort) = true;
      }
      break;
    default:
      Want.MayBeSilent = true;
      break;
  }
  return Want;
}

// True for a byte, false once the server has closed. A server that neither
// answers nor closes, although the request is complete, is a fault.
bool ReceiveByte(platform::TTcpConnection& Connection, uint8_t& Byte) {
  int64_t Start = platform::TickMs();
  if (Connection.ReceiveExact(&Byte, 1)) return true;
  if (platform::TickMs() - Start >= ClientTimeoutMs - 500)
    Fail("the server neither answered nor closed the connection");
  return false;
}

void RequireClosed(platform::TTcpConnection& Connection, const char* What) {
  uint8_t Byte;
  Require(!ReceiveByte(Connection, Byte), What);
}

// The first Count bytes of the answer, fewer when the server closes first.
std::string ReceiveUpTo(platform::TTcpConnection& Connection, size_t Count) {
  std::string Bytes;
  uint8_t Byte;
  while (Bytes.size() < Count && ReceiveByte(Connection, Byte)) Bytes.push_back(char(Byte));
  return Bytes;
}

std::string ReceiveBody(platform::TTcpConnection& Connection, size_t Count) {
  std::string Body(Count, '\0');
  if (Count > 0)
    Require(Connection.ReceiveExact(Body.data(), Count), "the answer is shorter than announced");
  return Body;
}

void CheckFileAnswers(platform::TTcpConnection& Connection, const TExpected& Want) {
  for (const TFileAnswer& Answer : Want.Answers) {
    std::string Head = ReceiveUpTo(Connection, 8);
    Require(Head.size() == 8, "a file answer missing or cut short inside its size");
    const int64_t Size = GetI64(Head.data());
    if (!Answer.File) {
      Require(Size == -1, "a size for a file that must be refused");
      continue;
    }
    Require(Size == int64_t(Answer.File->size()), "a wrong file size");
    Require(ReceiveBody(Connection, Answer.File->size() - Answer.Offset) ==
                Answer.File->substr(Answer.Offset),
            "wrong file content");
  }
  RequireClosed(Connection, Want.Answers.empty() ? "an answer to a refused request"
                                                 : "bytes after the last answer");
}

void CheckAnswer(platform::TTcpConnection& Connection, const TExpected& Want) {
  if (Want.Exactly) {
    const std::string Answer = ReceiveUpTo(Connection, Want.Exactly->size() + 1);
    Require(Want.MayStopShort ? Want.Exactly->compare(0, Answer.size(), Answer) == 0
                              : Answer == *Want.Exactly,
            "a block command answered other than its layout says");
    return;
  }
  if (Want.Exact) {
    CheckFileAnswers(Connection, Want);
    return;
  }
  if (Want.Changes) {
    std::string Head = ReceiveUpTo(Connection, 4);
    Require(Head.size() == 4, "list changes answer without its length");
    uint32_t Length = GetU32(Head.data());
    Require(Length > 0 && Length <= MaxPayloadSize, "list changes length out of range");
    TListChanges Changes;
    Require(DecodeListChanges(ReceiveBody(Connection, Length), Changes, Want.Extras),
            "malformed list changes");
    Require(Changes.Full && Changes.Removed.empty() && Changes.Deletions.empty(),
            "changes from a server that keeps none");
    Require(EncodeFileList(Changes.Entries) == *Want.Changes, "wrong entries in list changes");
    RequireClosed(Connection, "bytes after the list changes");
    return;
  }
  if (Want.List) {
    std::string Head = ReceiveUpTo(Connection, 4);
    Require(Head.size() == 4, "file list answer without its length");
    uint32_t Length = GetU32(Head.data());
    Require(Length >= 4 && Length <= MaxPayloadSize, "file list length out of range");
    Require(ReceiveBody(Connection, Length) == *Want.List, "wrong file list");
    RequireClosed(Connection, "bytes after the file list");
    return;
  }
  std::string Head = ReceiveUpTo(Connection, 8);
  if (Head.empty()) {
    Require(Want.MayBeSilent, "no answer where one is due");
    return;
  }
  Require(Want.MayBeMissing || Want.File, "an answer where none is due");
  Require(Head.size() == 8, "an answer cut short inside its size");
  int64_t Size = GetI64(Head.data());
  if (Size == -1) {
    Require(Want.MayBeMissing, "-1 for a file that is there");
    RequireClosed(Connection, "bytes after -1");
    return;
  }
  Require(Want.File != nullptr, "file content served where none may be");
  Require(Size >= 0 && Size <= MaxServedSize, "an absurd file size");
  Require(ReceiveBody(Connection, size_t(Size)) == *Want.File, "wrong file content");
  RequireClosed(Connection, "bytes after the file content");
}

TServedFolder& Served() {
  static TServedFolder Instance;
  return Instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  std::string_view Input(reinterpret_cast<const char*>(Data), Size);
  if (Size > MaxInputSize) return 0;
  TServedFolder& Folder = Served();
  TExpected Want = Expect(Folder, Input);
  Folder.TakeCalls();

  std::unique_ptr<platform::TTcpConnection> Connection =
      platform::ConnectTcp("127.0.0.1", Folder.Port, ClientTimeoutMs);
  Require(Connection != nullptr, "cannot connect to the server");
  Connection->SetTimeouts(ClientTimeoutMs, ClientTimeoutMs);
  // A refused request may close before reading all of it; the send may then fail.
  if (Size > 0) Connection->SendAll(Data, Size);
  if (!Want.HoldOpen) Connection->ShutdownSend();
  CheckAnswer(*Connection, Want);

  // The server closes only after its callback returned, so the calls are in.
  Require(Folder.TakeCalls() == Want.Calls, "callbacks differ from the request");
  return 0;
}
