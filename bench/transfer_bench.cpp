// Times file transfers through the program's own client, and the same bytes
// sent down one bare TCP stream as the upper limit that DownloadFile is held
// against.
//
//   pondix_transfer_bench ADDRESS PORT one NAME DEST
//       DownloadFile of NAME from the pondix at ADDRESS:PORT into DEST.
//   pondix_transfer_bench ADDRESS PORT many LISTFILE DESTDIR [THREADS]
//       One DownloadFile call for each name of LISTFILE (one a line), into
//       DESTDIR/NAME; missing folders are made by DownloadFile itself. The
//       calls come one after another, or from THREADS threads at once
//       (default 1), to show what overlapping the connections would give.
//   pondix_transfer_bench ADDRESS PORT batch LISTFILE DESTDIR
//       The names of LISTFILE in batches of up to BatchFiles down one
//       connection each (DownloadFiles), one batch after another.
//   pondix_transfer_bench ADDRESS PORT resume NAME DEST
//       A download of NAME cut at half (cancelled from its progress), then,
//       timed, the download that goes on from the part it left.
//   pondix_transfer_bench ADDRESS PORT raw-serve FILE
//       Serves FILE to every connection on PORT, one after another, until
//       killed: its size as an i64, then its bytes. No request, no name, no
//       thread of its own per connection. ADDRESS is not used (the listener
//       takes every address).
//   pondix_transfer_bench ADDRESS PORT raw DEST
//       Receives one raw-serve stream into DEST (no temporary file, no rename).
//
// Both raw sides move the content as DownloadFile and the server do: the
// same platform file and socket calls, through one buffer of
// TransferChunkSize bytes, so the gap between "one" and "raw" is what the
// command itself costs. Prints the elapsed time and the rate; MB are 10^6
// bytes.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fs/scanner.h"
#include "net/protocol.h"
#include "net/transfer_client.h"
#include "net/transfer_server.h"
#include "platform/files.h"
#include "platform/socket.h"

namespace {

using TClock = std::chrono::steady_clock;

double MsSince(TClock::time_point Start) {
  return std::chrono::duration<double, std::milli>(TClock::now() - Start).count();
}

void PrintFigures(const char* Mode, int64_t Files, int64_t Bytes, double Ms) {
  std::printf("mode:       %s\n", Mode);
  std::printf("files:      %lld\n", static_cast<long long>(Files));
  std::printf("bytes:      %lld\n", static_cast<long long>(Bytes));
  std::printf("elapsed_ms: %.1f\n", Ms);
  std::printf("rate_mbs:   %.1f\n", Ms > 0 ? double(Bytes) / 1e3 / Ms : 0.0);
  if (Files > 1) std::printf("per_file:   %.1f us\n", Ms * 1e3 / double(Files));
}

uint16_t ParsePort(const char* Text) {
  long Value = std::strtol(Text, nullptr, 10);
  return Value > 0 && Value < 65536 ? uint16_t(Value) : 0;
}

int DownloadOne(const std::string& Address, uint16_t Port, const std::string& Name,
                const std::string& Dest) {
  int64_t Bytes = 0;
  auto Start = TClock::now();
  // DEST is a path of its own: its directory serves as the folder.
  const size_t Slash = Dest.find_last_of("/\\");
  const std::string Folder = Slash == std::string::npos ? "." : Dest.substr(0, Slash);
  const std::string LocalName = Slash == std::string::npos ? Dest : Dest.substr(Slash + 1);
  pondix::TDownloadOptions Options;
  Options.OnProgress = [&Bytes](int64_t Got, int64_t) { Bytes = Got; };
  bool Done = pondix::DownloadFile(Address, Port, Name, Folder, LocalName, Options);
  double Ms = MsSince(Start);
  if (!Done) {
    std::fprintf(stderr, "download of %s failed\n", Name.c_str());
    return 1;
  }
  PrintFigures("one", 1, Bytes, Ms);
  return 0;
}

std::vector<std::string> ReadNames(const std::string& ListPath) {
  std::vector<std::string> Names;
  std::ifstream List(ListPath);
  std::string Line;
  while (std::getline(List, Line)) {
    if (!Line.empty()) Names.push_back(Line);
  }
  return Names;
}

int DownloadBatches(const std::string& Address, uint16_t Port, const std::string& ListPath,
                    const std::string& DestDir) {
  constexpr size_t BatchFiles = 256;
  const std::vector<std::string> Names = ReadNames(ListPath);
  if (Names.empty()) {
    std::fprintf(stderr, "no names in %s\n", ListPath.c_str());
    return 2;
  }
  pondix::TPeerAbilities Peer;
  pondix::TDownloadOptions Options;
  Options.Peer = &Peer;
  int64_t Installed = 0;
  auto Start = TClock::now();
  for (size_t First = 0; First < Names.size(); First += BatchFiles) {
    std::vector<pondix::TBatchFile> Batch;
    for (size_t i = First; i < std::min(Names.size(), First + BatchFiles); ++i)
      Batch.push_back({Names[i], Names[i], 0});
    std::vector<pondix::TBatchResult> Results;
    if (!pondix::DownloadFiles(Address, Port, DestDir, Batch, Options, Results,
                               [&Installed](size_t) { ++Installed; })) {
      std::fprintf(stderr, "the peer does not take batches\n");
      return 1;
    }
  }
  double Ms = MsSince(Start);
  if (Installed != int64_t(Names.size())) {
    std::fprintf(stderr, "%lld of %zu files arrived\n", static_cast<long long>(Installed),
                 Names.size());
    return 1;
  }
  int64_t Bytes = 0;
  for (const std::string& Name : Names) {
    auto File = pondix::platform::TFileReader::Open(DestDir + "/" + Name);
    Bytes += File ? File->Size() : 0;
  }
  PrintFigures("batch", int64_t(Names.size()), Bytes, Ms);
  return 0;
}

int DownloadResumed(const std::string& Address, uint16_t Port, const std::string& Name,
                    const std::string& Dest) {
  const size_t Slash = Dest.find_last_of("/\\");
  const std::string Folder = Slash == std::string::npos ? "." : Dest.substr(0, Slash);
  const std::string LocalName = Slash == std::string::npos ? Dest : Dest.substr(Slash + 1);
  // The size and time of the peer's file, from its list.
  pondix::TFileEntries Listed;
  pondix::RequestFileList(Address, Port, Listed);
  auto Entry = std::find_if(Listed.begin(), Listed.end(),
                            [&Name](const pondix::TFileEntry& E) { return E.Name == Name; });
  if (Entry == Listed.end() || Entry->Size < pondix::ResumeMinSize) {
    std::fprintf(stderr, "%s is not a file of at least %lld bytes there\n", Name.c_str(),
                 static_cast<long long>(pondix::ResumeMinSize));
    return 2;
  }
  pondix::TPeerAbilities Peer;
  pondix::TDownloadOptions Options;
  Options.Peer = &Peer;
  Options.ExpectedSize = Entry->Size;
  // As a sync run gives it (sync/engine.cpp).
  const pondix::TUnixTime Time = pondix::ModifiedUnixTime(Entry->Modified);
  Options.ModifiedUnix = Time.Seconds;
  Options.ModifiedNs = Time.Nanoseconds;
  int64_t Kept = 0;  // what the cut download wrote to its part
  {
    pondix::TTransferCancel Cut;
    pondix::TDownloadOptions First = Options;
    First.Cancel = &Cut;
    First.OnProgress = [&Cut, &Kept](int64_t Done, int64_t Total) {
      Kept = Done;
      if (Done * 2 >= Total) Cut.Cancel();
    };
    if (pondix::DownloadFile(Address, Port, Name, Folder, LocalName, First)) {
      std::fprintf(stderr, "the first download was not cut\n");
      return 1;
    }
  }
  int64_t Last = -1, FirstSeen = -1;
  Options.OnProgress = [&Last, &FirstSeen](int64_t Done, int64_t) {
    if (FirstSeen < 0) FirstSeen = Done;
    Last = Done;
  };
  auto Start = TClock::now();
  bool Done = pondix::DownloadFile(Address, Port, Name, Folder, LocalName, Options);
  double Ms = MsSince(Start);
  if (!Done || Last != Entry->Size) {
    std::fprintf(stderr, "the resumed download of %s failed\n", Name.c_str());
    return 1;
  }
  PrintFigures("resume", 1, Last - Kept, Ms);
  // The first progress of a download that goes on from its part lies just
  // past the part; one that started again would show a first piece.
  std::printf("resumed_at: %lld of %lld (first progress at %lld)\n", static_cast<long long>(Kept),
              static_cast<long long>(Last), static_cast<long long>(FirstSeen));
  return 0;
}

int DownloadMany(const std::string& Address, uint16_t Port, const std::string& ListPath,
                 const std::string& DestDir, int Threads) {
  std::vector<std::string> Names;
  {
    std::ifstream List(ListPath);
    if (!List) {
      std::fprintf(stderr, "cannot read %s\n", ListPath.c_str());
      return 2;
    }
    std::string Line;
    while (std::getline(List, Line)) {
      if (!Line.empty()) Names.push_back(Line);
    }
  }
  std::atomic<size_t> Next{0};
  std::atomic<int64_t> Bytes{0};
  std::atomic<int64_t> Failed{0};
  std::vector<double> FileUs(Names.size());
  std::mutex ErrorLock;  // guards Error
  std::string Error;
  // Each worker takes the next name until none is left; with one worker the
  // calls come one after another, as the sync engine makes them.
  auto Work = [&] {
    for (size_t i = Next++; i < Names.size(); i = Next++) {
      int64_t Got = 0;
      auto FileStart = TClock::now();
      try {
        // The callback is called once a piece, so the last Done is the size.
        pondix::TDownloadOptions Options;
        Options.OnProgress = [&Got](int64_t Done, int64_t) { Got = Done; };
        if (pondix::DownloadFile(Address, Port, Names[i], DestDir, Names[i], Options))
          Bytes += Got;
        else
          ++Failed;
      } catch (const std::exception& Caught) {
        ++Failed;
        std::lock_guard<std::mutex> Hold(ErrorLock);
        Error = Caught.what();
      }
      FileUs[i] = MsSince(FileStart) * 1e3;
    }
  };
  auto Start = TClock::now();
  if (Threads == 1) {
    Work();
  } else {
    std::vector<std::thread> Workers;
    for (int i = 0; i < Threads; ++i) Workers.emplace_back(Work);
    for (std::thread& Worker : Workers) Worker.join();
  }
  double Ms = MsSince(Start);
  if (Failed > 0) {
    std::fprintf(stderr, "%lld of %zu downloads failed%s%s\n", static_cast<long long>(Failed),
                 Names.size(), Error.empty() ? "" : "; last error: ", Error.c_str());
    return 1;
  }
  PrintFigures("many", int64_t(Names.size()), Bytes, Ms);
  std::printf("threads:    %d\n", Threads);
  // A long tail says the time goes to stalls (a delayed acknowledgement, a
  // busy scheduler) rather than to work done for every file.
  if (!FileUs.empty()) {
    std::sort(FileUs.begin(), FileUs.end());
    auto At = [&FileUs](double Fraction) {
      return FileUs[std::min(FileUs.size() - 1, size_t(Fraction * double(FileUs.size())))];
    };
    int64_t Over10Ms = FileUs.end() - std::upper_bound(FileUs.begin(), FileUs.end(), 10000.0);
    std::printf("file_us:    p50 %.0f  p90 %.0f  p99 %.0f  max %.0f  (%lld over 10 ms)\n", At(0.5),
                At(0.9), At(0.99), FileUs.back(), static_cast<long long>(Over10Ms));
  }
  return 0;
}

// The server's own loop without its command: size, then pieces.
bool SendRaw(pondix::platform::TTcpConnection& Connection, const std::string& Path,
             std::vector<char>& Buffer) {
  auto File = pondix::platform::TFileReader::Open(Path);
  if (!File) return false;
  int64_t Size = File->Size();
  std::string Header;
  pondix::PutI64(Header, Size);
  if (!Connection.SendAll(Header.data(), Header.size())) return false;
  int64_t Remaining = Size;
  while (Remaining > 0) {
    size_t Piece = size_t(std::min<int64_t>(Remaining, int64_t(Buffer.size())));
    size_t Filled = 0;
    while (Filled < Piece) {
      int64_t Count = File->Read(Buffer.data() + Filled, Piece - Filled);
      if (Count <= 0) return false;
      Filled += size_t(Count);
    }
    if (!Connection.SendAll(Buffer.data(), Piece)) return false;
    Remaining -= int64_t(Piece);
  }
  return true;
}

int ServeRaw(uint16_t Port, const std::string& Path) {
  if (!pondix::platform::TFileReader::Open(Path)) {
    std::fprintf(stderr, "cannot open %s\n", Path.c_str());
    return 2;
  }
  auto Listener = pondix::platform::TTcpListener::Listen(Port);
  if (!Listener) {
    std::fprintf(stderr, "cannot listen on port %u\n", unsigned(Port));
    return 1;
  }
  std::printf("raw-serve: listening on port %u\n", unsigned(Listener->LocalPort()));
  std::fflush(stdout);
  std::vector<char> Buffer(pondix::TransferChunkSize);
  for (;;) {
    auto Connection = Listener->Accept();
    if (!Connection) continue;
    Connection->SetTimeouts(pondix::TTcpServerThread::ServerTimeoutMs,
                            pondix::TTcpServerThread::ServerTimeoutMs);
    if (!SendRaw(*Connection, Path, Buffer))
      std::fprintf(stderr, "raw-serve: a send to %s broke off\n",
                   Connection->RemoteAddress().c_str());
  }
}

int ReceiveRaw(const std::string& Address, uint16_t Port, const std::string& Dest) {
  auto Start = TClock::now();
  auto Connection = pondix::platform::ConnectTcp(Address, Port, pondix::ClientTimeoutMs);
  if (!Connection) {
    std::fprintf(stderr, "cannot connect to %s:%u\n", Address.c_str(), unsigned(Port));
    return 1;
  }
  Connection->SetTimeouts(pondix::ClientTimeoutMs, pondix::ClientIdleLimitMs);
  unsigned char SizeBytes[8];
  if (!Connection->ReceiveExact(SizeBytes, 8)) {
    std::fprintf(stderr, "no size from %s:%u\n", Address.c_str(), unsigned(Port));
    return 1;
  }
  const int64_t Size = pondix::GetI64(SizeBytes);
  pondix::platform::RemoveFile(Dest);  // a file left by an earlier run
  auto File = pondix::platform::TFileWriter::CreateNew(Dest);
  std::vector<char> Buffer(pondix::TransferChunkSize);
  int64_t Remaining = Size;
  while (Remaining > 0) {
    size_t Piece = size_t(std::min<int64_t>(Remaining, int64_t(Buffer.size())));
    if (!Connection->ReceiveExact(Buffer.data(), Piece)) {
      std::fprintf(stderr, "the stream broke off with %lld bytes to go\n",
                   static_cast<long long>(Remaining));
      return 1;
    }
    File->Write(Buffer.data(), Piece);
    Remaining -= int64_t(Piece);
  }
  File->Close();
  PrintFigures("raw", 1, Size, MsSince(Start));
  return 0;
}

int Usage(const char* Program) {
  std::fprintf(stderr,
               "usage: %s ADDRESS PORT one NAME DEST\n"
               "       %s ADDRESS PORT many LISTFILE DESTDIR [THREADS]\n"
               "       %s ADDRESS PORT batch LISTFILE DESTDIR\n"
               "       %s ADDRESS PORT resume NAME DEST\n"
               "       %s ADDRESS PORT raw-serve FILE\n"
               "       %s ADDRESS PORT raw DEST\n",
               Program, Program, Program, Program, Program, Program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return Usage(argv[0]);
  const std::string Address = argv[1];
  const uint16_t Port = ParsePort(argv[2]);
  const std::string Mode = argv[3];
  if (Port == 0) {
    std::fprintf(stderr, "bad port: %s\n", argv[2]);
    return 2;
  }
  try {
    if (Mode == "one" && argc == 6) return DownloadOne(Address, Port, argv[4], argv[5]);
    if (Mode == "many" && (argc == 6 || argc == 7)) {
      const int Threads = argc == 7 ? std::atoi(argv[6]) : 1;
      if (Threads < 1 || Threads > 64) return Usage(argv[0]);
      return DownloadMany(Address, Port, argv[4], argv[5], Threads);
    }
    if (Mode == "batch" && argc == 6) return DownloadBatches(Address, Port, argv[4], argv[5]);
    if (Mode == "resume" && argc == 6) return DownloadResumed(Address, Port, argv[4], argv[5]);
    if (Mode == "raw-serve" && argc == 5) return ServeRaw(Port, argv[4]);
    if (Mode == "raw" && argc == 5) return ReceiveRaw(Address, Port, argv[4]);
  } catch (const std::exception& Error) {
    std::fprintf(stderr, "%s\n", Error.what());
    return 1;
  }
  return Usage(argv[0]);
}
