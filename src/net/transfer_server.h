// This peer's side of every TCP exchange another peer starts: the file list,
// file content, delete notices, sync requests and clipboard pushes.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/types.h"
#include "net/blocks.h"
#include "net/protocol.h"
#include "net/tls.h"
#include "platform/files.h"
#include "platform/socket.h"
#include "platform/spin_lock.h"
#include "platform/thread.h"

namespace pondix {

// Owned by the application; its thread starts at construction. Every
// callback runs on the thread serving that connection, while it is open, so
// up to MaxConnections of them run at once, and none may take a lock that
// Stop's caller holds (Stop waits for them). An exception from a callback
// ends that connection with an error line; the server goes on.
class TTcpServerThread {
 public:
  struct TCallbacks {
    // A name from cmdDeleted that passed the wire-name rule, and the
    // address of the peer that sent it.
    std::function<void(const std::string& Name, const std::string& Address)> OnDeleteNotice;
    // The requesting address; empty for a request from 127.0.0.1.
    std::function<void(const std::string& Address)> OnSyncRequest;
    // The received text; without it a push is read and dropped.
    std::function<void(const std::string& Text)> OnClipboard;
    // True when Address belongs to a known peer. Delete notices and clipboard
    // pushes from any other address are read and dropped.
    std::function<bool(const std::string& Address)> IsKnownPeer;
    // For cmdListSince: fills Changes.Now.Generation, and either Entries and
    // Removed with what changed after generation Since, or Full with every
    // entry (also when Since is of no use); and Deletions with those noted
    // after Since (every one kept, with Full). Called with FilesLock not held.
    // Without it the answer is the whole list at generation 0.
    std::function<void(uint64_t Since, TListChanges& Changes)> ListChanges;
    // The instance of the list whose generations ListChanges counts: the
    // same from start to start where they are remembered; 0 for a new one.
    uint64_t Instance = 0;
    // True for a name that is never served (the user keeps it out of sync).
    std::function<bool(const std::string& Name)> IsWithheld;
    // After a request that sent files to the peer at Address: how many went
    // out whole (each byte handed to the connection), a file updated by its
    // blocks counted as one.
    std::function<void(const std::string& Address, int Files)> OnServed;
  };

  static constexpr int ServerTimeoutMs = 30000;
  static constexpr uint32_t AcceptRetryMs = 50;
  static constexpr int MaxConnections = 32;
  // Clipboard texts are read one at a time (each may be MaxPayloadSize): a
  // push waits this long for the one before it, else it is read and dropped.
  static constexpr int PushTurnWaitMs = 2000;
  // A peer that has just arrived may send a delete notice before its hello
  // or reply has been taken in here: an unknown sender gets this long to
  // become known before its notice is dropped.
  static constexpr int KnownPeerWaitMs = 2000;
  // Digests are computed for MaxDigestsAtOnce requests at a time (the
  // cache answers the others at once): a request waits this long for its
  // turn, else it is told there is no such version and the client fetches
  // the file whole.
  static constexpr int DigestTurnWaitMs = 10000;

  // Files and FilesLock are the application's; the server reads Files only
  // under FilesLock, and never holds it while sending.
  // With Tls (a private group), every connection must first pass the
  // group's handshake within HandshakeTimeoutMs; one that fails is closed
  // without a byte of content.
  // Digests, when given, is shared with the downloads (the application's);
  // else the server keeps its own.
  TTcpServerThread(uint16_t Port, std::string Folder, const TFileEntries& Files,
                   platform::TSpinLock& FilesLock, TCallbacks Callbacks,
                   std::shared_ptr<const TTlsContext> Tls = nullptr,
                   TDigestCache* Digests = nullptr);
  ~TTcpServerThread();  // Stop, then waits for the thread
  TTcpServerThread(const TTcpServerThread&) = delete;
  TTcpServerThread& operator=(const TTcpServerThread&) = delete;

  // Closes the listener, ends the connections being served and waits for
  // their threads. Any thread but a serving one.
  void Stop();
  void WaitFor();

  // The bound port once listening has been tried, 0 when it failed. Blocks
  // until the thread has tried.
  uint16_t ListeningPort();

 private:
  // Where cmdGetFileRest resumes, the file the client expects there, and
  // the digest of the bytes the client holds before Offset.
  struct TResumePoint {
    int64_t Offset = 0;
    int64_t Size = 0;
    int64_t ModifiedUnix = 0;
    std::array<uint8_t, PrefixDigestSize> PrefixDigest{};
  };
  // The right to read and hand over one clipboard text; given back at its end.
  class TPushTurn {
   public:
    TPushTurn() = default;
    TPushTurn(const TPushTurn&) = delete;
    TPushTurn& operator=(const TPushTurn&) = delete;
    ~TPushTurn() {
      if (Server) Server->GivePushTurn();
    }
    bool Take(TTcpServerThread& Owner) {
      if (Owner.TakePushTurn()) Server = &Owner;
      return Server != nullptr;
    }

   private:
    TTcpServerThread* Server = nullptr;
  };

  // One request as read from the wire: the command and its name or text.
  struct TRequest {
    // Held while a kept text is read and handed over; declared before Text
    // so that the text is freed before the next one may be read.
    TPushTurn Turn;
    uint8_t Command = 0;
    std::string Text;
    bool Keep = false;  // a clipboard text for the application
    std::vector<std::string> Names;  // cmdGetFiles
    TResumePoint From;               // cmdGetFileRest; the version for the block commands
    std::vector<TByteRange> Ranges;  // cmdGetRanges
    TListPosition Known;             // cmdListSince
  };

  void Execute();
  // The body of each serving thread: accepts and serves, until Stop.
  void ServeConnections();
  void Serve(std::unique_ptr<platform::TConnection> Connection);
  void SecureAndAnswer(std::unique_ptr<platform::TConnection>& Connection);
  // Reads one request and answers it.
  void Answer(platform::TConnection& Connection);
  // False when the request is incomplete or refused; nothing is answered then.
  bool ReadRequest(platform::TConnection& Connection, TRequest& Request);
  bool ReceiveName(platform::TConnection& Connection, std::string& Name);
  void ServeFileList(platform::TConnection& Connection);
  // Extras: what the command asked beyond the changes.
  void ServeListSince(platform::TConnection& Connection, const TListPosition& Known,
                      TListExtras Extras);
  bool ReceiveNames(platform::TConnection& Connection, std::vector<std::string>& Names);
  // The directory of the file served last in a batch, kept open.
  struct TSourceDirectory {
    std::unique_ptr<platform::TDirectoryBelow> Current;
  };
  // The files of one answer that are whole in Out or on their way, and
  // those that have gone (Out sent after them).
  struct TServedFiles {
    int InOut = 0;
    int Sent = 0;
  };
  // Sends Out (if anything) and empties it; the files in it have gone.
  bool Flush(platform::TConnection& Connection, std::string& Out, TServedFiles& Served);
  // Answers Request, counting the files that went out in Served.
  void AnswerRequest(platform::TConnection& Connection, TRequest& Request, TServedFiles& Served);
  std::unique_ptr<platform::TFileReader> OpenSource(const std::string& Name,
                                                    TSourceDirectory* Source);
  // Appends the answer for one file to Out, sending whenever Out holds a
  // chunk; From, when given, asks for the rest of the file from an offset,
  // if the file is still the one the client holds the beginning of.
  // False when the connection must close.
  bool SendFile(platform::TConnection& Connection, const std::string& Name, std::string& Out,
                TServedFiles& Served, const TResumePoint* From = nullptr,
                TSourceDirectory* Source = nullptr);
  // False for the trash and withheld names: never served.
  bool Serves(const std::string& Name) const;
  // The file Name as served (a regular file below the folder, neither in
  // the trash nor withheld), when it is the version the request names.
  std::unique_ptr<platform::TFileReader> OpenVersion(const std::string& Name,
                                                     const TResumePoint& Version);
  void ServeBlockDigests(platform::TConnection& Connection, const TRequest& Request);
  // True when the ranges asked for went out whole, of the version asked for.
  bool ServeRanges(platform::TConnection& Connection, const TRequest& Request);
  bool FromKnownPeer(const platform::TConnection& Connection) const;
  // FromKnownPeer, or becomes so within KnownPeerWaitMs; false at Stop.
  bool BecomesKnownPeer(const platform::TConnection& Connection) const;
  // Waits up to PushTurnWaitMs for the clipboard turn; false when it did not
  // come or the server is stopping.
  bool TakePushTurn();
  void GivePushTurn();

  const uint16_t Port;
  const std::string Folder;
  const TFileEntries& Files;
  platform::TSpinLock& FilesLock;
  const TCallbacks Callbacks;
  const std::shared_ptr<const TTlsContext> Tls;
  // This run of the server: a client's generation means something only
  // with the instance it was taken from.
  const uint64_t Instance;

  std::atomic<bool> Terminated{false};
  std::mutex StateLock;  // guards the fields below
  std::condition_variable StateChanged;
  std::unique_ptr<platform::TTcpListener> Listener;
  bool ListenTried = false;
  uint16_t BoundPort = 0;
  int Servers = 0;                           // serving threads alive
  int Accepting = 0;                         // serving threads waiting in accept
  std::set<platform::TConnection*> Open;     // connections being served
  bool PushBusy = false;                     // a clipboard text is being read or handed over
  TDigestCache OwnDigests;
  TDigestCache& Digests;  // the digests of files served lately
  TDigestTurns DigestTurns{MaxDigestsAtOnce};

  std::unique_ptr<platform::TWorkerThread> Thread;  // last: starts once all else is set
};

}  // namespace pondix
