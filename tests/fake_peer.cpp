#include "fake_peer.h"

#include <algorithm>

#include "net/protocol.h"
#include "platform/sha256.h"

namespace pondix::testing {

namespace {

bool ReceiveName(platform::TTcpConnection& Connection, std::string& Name) {
  unsigned char Length[2];
  if (!Connection.ReceiveExact(Length, 2)) return false;
  Name.resize(GetU16(Length));
  return Name.empty() || Connection.ReceiveExact(Name.data(), Name.size());
}

}  // namespace

TFakePeer::TFakePeer(TFileEntries List, std::map<std::string, std::string> Contents,
                     std::set<uint8_t> Speaks)
    : List(std::move(List)), Contents(std::move(Contents)), Speaks(std::move(Speaks)) {
  Listener = platform::TTcpListener::Listen(0);
  Thread = std::thread([this] {
    while (auto Connection = Listener->Accept()) {
      Serve(*Connection);
      if (Stalls) Stalled.push_back(std::move(Connection));
      Stalls = false;
    }
  });
}

TFakePeer::~TFakePeer() {
  ReleaseFiles();
  Listener->Close();
  Thread.join();
}

uint16_t TFakePeer::Port() const { return Listener->LocalPort(); }

int TFakePeer::Requests(uint8_t Command) {
  std::lock_guard<std::mutex> Hold(Lock);
  return Counts[Command];
}

void TFakePeer::AnswerNextListWith(std::string Bytes) {
  std::lock_guard<std::mutex> Hold(Lock);
  ListAnswer = std::move(Bytes);
}

void TFakePeer::HoldFiles() {
  std::lock_guard<std::mutex> Hold(Lock);
  Held = true;
}

void TFakePeer::ReleaseFiles() {
  {
    std::lock_guard<std::mutex> Hold(Lock);
    Held = false;
  }
  Released.notify_all();
}

bool TFakePeer::SendFile(platform::TTcpConnection& Connection, const std::string& Name,
                         int64_t Offset) {
  {
    std::unique_lock<std::mutex> Hold(Lock);
    Released.wait(Hold, [this] { return !Held; });
  }
  std::string Answer;
  auto Found = Contents.find(Name);
  if (Found == Contents.end()) {
    PutI64(Answer, -1);
    return Connection.SendAll(Answer.data(), Answer.size());
  }
  PutI64(Answer, int64_t(Found->second.size()));
  size_t Length = Found->second.size() - size_t(Offset);
  int64_t Break = BreakFileAfter.exchange(-1);
  if (const int64_t Stall = StallFileAfter.exchange(-1); Stall >= 0) {
    Break = Stall;
    Stalls = true;
  }
  if (Break >= 0) Length = std::min(Length, size_t(Break));
  Answer.append(Found->second, size_t(Offset), Length);
  return Connection.SendAll(Answer.data(), Answer.size()) && Break < 0;
}

void TFakePeer::Serve(platform::TTcpConnection& Connection) {
  unsigned char Command = 0;
  if (!Connection.ReceiveExact(&Command, 1)) return;
  {
    std::lock_guard<std::mutex> Hold(Lock);
    ++Counts[Command];
  }
  if (!Speaks.count(Command)) return;
  std::string Name;
  switch (Command) {
    case cmdFileList: {
      if (RefuseLists.fetch_sub(1) > 0) return;
      std::string Answer;
      {
        std::lock_guard<std::mutex> Hold(Lock);
        Answer = std::move(ListAnswer);
        ListAnswer.clear();
      }
      if (Answer.empty()) {
        const std::string Payload = EncodeFileList(List);
        PutU32(Answer, uint32_t(Payload.size()));
        Answer += Payload;
      }
      Connection.SendAll(Answer.data(), Answer.size());
      break;
    }
    case cmdGetFile:
      if (ReceiveName(Connection, Name)) SendFile(Connection, Name, 0);
      break;
    case cmdGetFiles: {
      unsigned char Count[2];
      if (!Connection.ReceiveExact(Count, 2)) return;
      std::vector<std::string> Names(GetU16(Count));
      for (std::string& Each : Names) {
        if (!ReceiveName(Connection, Each)) return;
      }
      const int Break = BreakAfter.exchange(-1);
      for (size_t i = 0; i < Names.size(); ++i) {
        if (Break >= 0 && int(i) >= Break) return;
        if (!SendFile(Connection, Names[i], 0)) return;
      }
      break;
    }
    case cmdGetFileFrom: {
      unsigned char Fields[24];
      if (!ReceiveName(Connection, Name) || !Connection.ReceiveExact(Fields, 24)) return;
      auto Found = Contents.find(Name);
      if (Found == Contents.end() || int64_t(Found->second.size()) != GetI64(Fields + 8)) {
        std::string NoFile;
        PutI64(NoFile, -1);
        Connection.SendAll(NoFile.data(), NoFile.size());
        return;
      }
      SendFile(Connection, Name, GetI64(Fields));
      break;
    }
    case cmdGetFileRest: {
      // Times are not kept here: the size and the first bytes decide.
      unsigned char Fields[24 + PrefixDigestSize];
      if (!ReceiveName(Connection, Name) || !Connection.ReceiveExact(Fields, sizeof(Fields)))
        return;
      const int64_t Offset = GetI64(Fields);
      auto Found = Contents.find(Name);
      bool Same = Found != Contents.end() && int64_t(Found->second.size()) == GetI64(Fields + 8) &&
                  Offset >= 0 && Offset <= int64_t(Found->second.size());
      if (Same) {
        platform::TSha256 Hash;
        Hash.Update(Found->second.data(), size_t(Offset));
        const auto Digest = Hash.Final();
        Same = std::equal(Digest.begin(), Digest.end(), Fields + 24);
      }
      if (!Same) {
        std::string NoFile;
        PutI64(NoFile, -1);
        Connection.SendAll(NoFile.data(), NoFile.size());
        return;
      }
      SendFile(Connection, Name, Offset);
      break;
    }
    default:
      break;  // notices and pushes: read nothing more
  }
}

std::string Exchange(uint16_t Port, const std::string& Request, bool EndRequest) {
  auto Connection = platform::ConnectTcp("127.0.0.1", Port, 5000);
  if (!Connection) return "<no connection>";
  Connection->SendAll(Request.data(), Request.size());
  if (EndRequest) Connection->ShutdownSend();
  std::string Answer;
  char Byte;
  while (Connection->ReceiveExact(&Byte, 1)) Answer.push_back(Byte);
  return Answer;
}

}  // namespace pondix::testing
