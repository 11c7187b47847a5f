// The X11 CLIPBOARD selection through libxcb. Two connections: one owns the
// selection (its thread serves other programs' requests and counts XFixes
// owner changes), the other reads, so reading our own selection never waits
// for itself.
#include "platform/clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "platform/thread.h"

namespace pondix::platform {

namespace {

// Another program gets this long to answer one conversion or to hand over
// the next piece of a large text.
constexpr int ConvertTimeoutMs = 2000;
// A requestor that stops taking the pieces of a large text is given up.
constexpr int64_t IncrIdleMs = 10000;
// Largest piece in one property; larger texts go incrementally (INCR).
constexpr size_t IncrChunkSize = 256 * 1024;
// Largest piece read with one GetProperty.
constexpr uint32_t ReadPieceWords = 256 * 1024;

struct TFree {
  void operator()(void* Pointer) const { std::free(Pointer); }
};
template <typename T>
using TReply = std::unique_ptr<T, TFree>;

xcb_atom_t InternAtom(xcb_connection_t* Connection, const char* Name) {
  TReply<xcb_intern_atom_reply_t> Reply(xcb_intern_atom_reply(
      Connection, xcb_intern_atom(Connection, 0, uint16_t(std::strlen(Name)), Name), nullptr));
  return Reply ? Reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

xcb_window_t MakeWindow(xcb_connection_t* Connection, uint32_t EventMask) {
  const xcb_setup_t* Setup = xcb_get_setup(Connection);
  xcb_screen_t* Screen = xcb_setup_roots_iterator(Setup).data;
  xcb_window_t Window = xcb_generate_id(Connection);
  xcb_create_window(Connection, XCB_COPY_FROM_PARENT, Window, Screen->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                    &EventMask);
  return Window;
}

// STRING is ISO 8859-1.
std::string Latin1ToUtf8(const std::string& Latin1) {
  std::string Utf8;
  Utf8.reserve(Latin1.size());
  for (unsigned char C : Latin1) {
    if (C < 0x80) {
      Utf8.push_back(char(C));
    } else {
      Utf8.push_back(char(0xC0 | (C >> 6)));
      Utf8.push_back(char(0x80 | (C & 0x3F)));
    }
  }
  return Utf8;
}

// Characters that STRING cannot carry become '?': a program that wants them
// asks for UTF8_STRING.
std::string Utf8ToLatin1(const std::string& Utf8) {
  std::string Latin1;
  Latin1.reserve(Utf8.size());
  for (size_t i = 0; i < Utf8.size();) {
    const unsigned char C = Utf8[i];
    if (C < 0x80) {
      Latin1.push_back(char(C));
      ++i;
      continue;
    }
    size_t Length = C >= 0xF0 ? 4 : C >= 0xE0 ? 3 : C >= 0xC0 ? 2 : 1;
    if (Length == 2 && i + 1 < Utf8.size() && C <= 0xC3) {
      Latin1.push_back(char(((C & 0x03) << 6) | (Utf8[i + 1] & 0x3F)));
    } else {
      Latin1.push_back('?');
    }
    i += std::min(Length, Utf8.size() - i);
  }
  return Latin1;
}

class TXClipboard : public TClipboard {
 public:
  ~TXClipboard() override {
    if (Thread) {
      Stopping = true;
      WakeThread();
      Thread->Join();
    }
    if (Own) xcb_disconnect(Own);
    if (Read) xcb_disconnect(Read);
    if (WakeRead >= 0) close(WakeRead);
    if (WakeWrite >= 0) close(WakeWrite);
  }

  // False with Reason when the display cannot serve us.
  bool Open(std::string& Reason);

  uint32_t SequenceNumber() override { return Sequence.load(); }
  TClipboardText GetClipboardText() override;
  bool SetClipboardText(const std::string& Text) override;

 private:
  // A large text being handed to a requestor piece by piece.
  struct TIncr {
    xcb_window_t Requestor;
    xcb_atom_t Property;
    xcb_atom_t Type;
    std::shared_ptr<const std::string> Data;
    size_t Offset = 0;
    int64_t LastTick = 0;
  };

  void Execute();
  void Handle(xcb_generic_event_t* Event);
  void Serve(const xcb_selection_request_event_t& Request);
  // False once the closing empty piece has gone out.
  bool SendNextPiece(TIncr& Transfer);
  void WakeThread() {
    const char Byte = 0;
    [[maybe_unused]] ssize_t Written = write(WakeWrite, &Byte, 1);
  }

  // Reading, on the Read connection under ReadLock.
  bool Convert(xcb_atom_t Target, std::string& Data, xcb_atom_t& Type);
  xcb_generic_event_t* WaitEvent(int64_t Deadline);
  bool ReadProperty(std::string& Data, xcb_atom_t& Type);

  xcb_connection_t* Own = nullptr;
  xcb_connection_t* Read = nullptr;
  xcb_window_t OwnWindow = 0;
  xcb_window_t ReadWindow = 0;
  uint8_t XFixesEvent = 0;
  size_t ChunkSize = IncrChunkSize;
  xcb_atom_t Clipboard = 0, Utf8String = 0, Text = 0, Targets = 0, Incr = 0, PasswordHint = 0,
             Transfer = 0;
  int WakeRead = -1, WakeWrite = -1;

  std::atomic<uint32_t> Sequence{0};
  std::atomic<bool> Stopping{false};
  std::mutex ReadLock;

  std::mutex PassLock;  // guards Passes
  std::condition_variable PassEnded;
  uint64_t Passes = 0;  // rounds of the thread through the queued events

  std::mutex TextLock;  // guards OwnedText
  std::shared_ptr<const std::string> OwnedText;

  std::vector<TIncr> Transfers;  // event thread only
  std::unique_ptr<TWorkerThread> Thread;
};

bool TXClipboard::Open(std::string& Reason) {
  const char* Display = std::getenv("DISPLAY");
  if (Display == nullptr || *Display == '\0') {
    Reason = "DISPLAY is not set";
    return false;
  }
  Own = xcb_connect(nullptr, nullptr);
  Read = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(Own) || xcb_connection_has_error(Read)) {
    Reason = std::string("cannot open X display ") + Display;
    return false;
  }
  const xcb_query_extension_reply_t* Extension = xcb_get_extension_data(Own, &xcb_xfixes_id);
  TReply<xcb_xfixes_query_version_reply_t> Version;
  if (Extension && Extension->present) {
    Version.reset(
        xcb_xfixes_query_version_reply(Own, xcb_xfixes_query_version(Own, 5, 0), nullptr));
  }
  if (!Version) {
    Reason = std::string("X display ") + Display + " lacks XFixes";
    return false;
  }
  XFixesEvent = Extension->first_event + XCB_XFIXES_SELECTION_NOTIFY;
  Clipboard = InternAtom(Own, "CLIPBOARD");
  Utf8String = InternAtom(Own, "UTF8_STRING");
  Text = InternAtom(Own, "TEXT");
  Targets = InternAtom(Own, "TARGETS");
  Incr = InternAtom(Own, "INCR");
  PasswordHint = InternAtom(Own, "x-kde-passwordManagerHint");
  Transfer = InternAtom(Own, "PONDIX_CLIPBOARD");
  // The request length counts 4-byte units; leave room for the header.
  const size_t Largest = size_t(xcb_get_maximum_request_length(Own)) * 4;
  if (Largest > 4096) ChunkSize = std::min(IncrChunkSize, Largest - 1024);

  OwnWindow = MakeWindow(Own, 0);
  ReadWindow = MakeWindow(Read, XCB_EVENT_MASK_PROPERTY_CHANGE);
  xcb_xfixes_select_selection_input(Own, OwnWindow, Clipboard,
                                    XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
  xcb_flush(Own);
  xcb_flush(Read);
  int Pipe[2];
  if (pipe2(Pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    Reason = "no pipe for the clipboard thread";
    return false;
  }
  WakeRead = Pipe[0];
  WakeWrite = Pipe[1];
  Thread = std::make_unique<TWorkerThread>([this] { Execute(); });
  return true;
}

void TXClipboard::Execute() {
  const int Fd = xcb_get_file_descriptor(Own);
  while (!Stopping) {
    while (xcb_generic_event_t* Event = xcb_poll_for_event(Own)) {
      Handle(Event);
      std::free(Event);
    }
    {
      std::lock_guard<std::mutex> Hold(PassLock);
      ++Passes;
    }
    PassEnded.notify_all();
    if (xcb_connection_has_error(Own)) break;
    xcb_flush(Own);
    // Only a transfer in progress needs a clock.
    pollfd Fds[2] = {{Fd, POLLIN, 0}, {WakeRead, POLLIN, 0}};
    poll(Fds, 2, Transfers.empty() ? -1 : 1000);
    char Drain[64];
    while (read(WakeRead, Drain, sizeof(Drain)) > 0) {
    }
    const int64_t Now = TickMs();
    std::erase_if(Transfers, [Now](const TIncr& T) { return Now - T.LastTick > IncrIdleMs; });
  }
  // Nobody waits for a pass that will not come.
  {
    std::lock_guard<std::mutex> Hold(PassLock);
    Stopping = true;
  }
  PassEnded.notify_all();
}

void TXClipboard::Handle(xcb_generic_event_t* Event) {
  const uint8_t Type = Event->response_type & 0x7F;
  if (Type == XFixesEvent) {
    ++Sequence;
    return;
  }
  switch (Type) {
    case XCB_SELECTION_REQUEST:
      Serve(*reinterpret_cast<xcb_selection_request_event_t*>(Event));
      break;
    case XCB_SELECTION_CLEAR: {
      // The clear may be older than our latest taking of the selection: ask.
      TReply<xcb_get_selection_owner_reply_t> Owner(
          xcb_get_selection_owner_reply(Own, xcb_get_selection_owner(Own, Clipboard), nullptr));
      if (!Owner || Owner->owner != OwnWindow) {
        std::lock_guard<std::mutex> Hold(TextLock);
        OwnedText.reset();
      }
      break;
    }
    case XCB_PROPERTY_NOTIFY: {
      const auto& Notify = *reinterpret_cast<xcb_property_notify_event_t*>(Event);
      if (Notify.state != XCB_PROPERTY_DELETE) break;
      // The requestor took the last piece: the next one.
      for (auto It = Transfers.begin(); It != Transfers.end(); ++It) {
        if (It->Requestor != Notify.window || It->Property != Notify.atom) continue;
        if (!SendNextPiece(*It)) Transfers.erase(It);
        break;
      }
      break;
    }
    default:
      break;  // errors of requests to windows that have gone, and the like
  }
}

void TXClipboard::Serve(const xcb_selection_request_event_t& Request) {
  xcb_selection_notify_event_t Answer = {};
  Answer.response_type = XCB_SELECTION_NOTIFY;
  Answer.time = Request.time;
  Answer.requestor = Request.requestor;
  Answer.selection = Request.selection;
  Answer.target = Request.target;
  // Old clients name no property: the target's name serves as one.
  const xcb_atom_t Property = Request.property != XCB_ATOM_NONE ? Request.property : Request.target;
  Answer.property = XCB_ATOM_NONE;

  std::shared_ptr<const std::string> Owned;
  {
    std::lock_guard<std::mutex> Hold(TextLock);
    Owned = OwnedText;
  }
  if (Owned && Request.selection == Clipboard) {
    std::shared_ptr<const std::string> Data;
    xcb_atom_t DataType = XCB_ATOM_NONE;
    if (Request.target == Targets) {
      const xcb_atom_t Offered[] = {Targets, Utf8String, XCB_ATOM_STRING, Text};
      xcb_change_property(Own, XCB_PROP_MODE_REPLACE, Request.requestor, Property, XCB_ATOM_ATOM,
                          32, 4, Offered);
      Answer.property = Property;
    } else if (Request.target == Utf8String || Request.target == Text) {
      Data = Owned;
      DataType = Utf8String;
    } else if (Request.target == XCB_ATOM_STRING) {
      Data = std::make_shared<const std::string>(Utf8ToLatin1(*Owned));
      DataType = XCB_ATOM_STRING;
    }
    if (Data && Data->size() <= ChunkSize) {
      xcb_change_property(Own, XCB_PROP_MODE_REPLACE, Request.requestor, Property, DataType, 8,
                          uint32_t(Data->size()), Data->data());
      Answer.property = Property;
    } else if (Data) {
      // Too large for one property: announce the size, then hand out a piece
      // each time the requestor deletes the property.
      const uint32_t Mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
      xcb_change_window_attributes(Own, Request.requestor, XCB_CW_EVENT_MASK, &Mask);
      const uint32_t Size = uint32_t(std::min<size_t>(Data->size(), UINT32_MAX));
      xcb_change_property(Own, XCB_PROP_MODE_REPLACE, Request.requestor, Property, Incr, 32, 1,
                          &Size);
      Transfers.push_back({Request.requestor, Property, DataType, Data, 0, TickMs()});
      Answer.property = Property;
    }
  }
  xcb_send_event(Own, 0, Request.requestor, XCB_EVENT_MASK_NO_EVENT,
                 reinterpret_cast<const char*>(&Answer));
}

bool TXClipboard::SendNextPiece(TIncr& Transfer) {
  const size_t Length = std::min(ChunkSize, Transfer.Data->size() - Transfer.Offset);
  // The last piece is the empty one: it ends the transfer.
  xcb_change_property(Own, XCB_PROP_MODE_REPLACE, Transfer.Requestor, Transfer.Property,
                      Transfer.Type, 8, uint32_t(Length), Transfer.Data->data() + Transfer.Offset);
  Transfer.Offset += Length;
  Transfer.LastTick = TickMs();
  if (Length > 0) return true;
  // Nothing more to watch on that window.
  const uint32_t Mask = 0;
  xcb_change_window_attributes(Own, Transfer.Requestor, XCB_CW_EVENT_MASK, &Mask);
  return false;
}

bool TXClipboard::SetClipboardText(const std::string& NewText) {
  {
    std::lock_guard<std::mutex> Hold(TextLock);
    OwnedText = std::make_shared<const std::string>(NewText);
  }
  xcb_set_selection_owner(Own, OwnWindow, Clipboard, XCB_CURRENT_TIME);
  TReply<xcb_get_selection_owner_reply_t> Owner(
      xcb_get_selection_owner_reply(Own, xcb_get_selection_owner(Own, Clipboard), nullptr));
  // Our own owner change came before the reply, so it is queued by now. Two
  // full passes of the thread count it: the sequence number has changed when
  // this returns, as on other systems. (The reply may also have pulled other
  // events off the socket, which the thread would otherwise not see.)
  std::unique_lock<std::mutex> Hold(PassLock);
  const uint64_t Target = Passes + 2;
  WakeThread();
  PassEnded.wait_for(Hold, std::chrono::milliseconds(ConvertTimeoutMs),
                     [&] { return Passes >= Target || Stopping; });
  return Owner && Owner->owner == OwnWindow;
}

xcb_generic_event_t* TXClipboard::WaitEvent(int64_t Deadline) {
  const int Fd = xcb_get_file_descriptor(Read);
  for (;;) {
    if (xcb_generic_event_t* Event = xcb_poll_for_event(Read)) return Event;
    if (xcb_connection_has_error(Read)) return nullptr;
    const int64_t Left = Deadline - TickMs();
    if (Left <= 0) return nullptr;
    pollfd Fds = {Fd, POLLIN, 0};
    poll(&Fds, 1, int(Left));
  }
}

bool TXClipboard::ReadProperty(std::string& Data, xcb_atom_t& Type) {
  Data.clear();
  for (uint32_t Offset = 0;;) {
    TReply<xcb_get_property_reply_t> Reply(
        xcb_get_property_reply(Read,
                               xcb_get_property(Read, 0, ReadWindow, Transfer,
                                                XCB_GET_PROPERTY_TYPE_ANY, Offset, ReadPieceWords),
                               nullptr));
    if (!Reply) return false;
    Type = Reply->type;
    const int Length = xcb_get_property_value_length(Reply.get());
    Data.append(static_cast<const char*>(xcb_get_property_value(Reply.get())), size_t(Length));
    if (Reply->bytes_after == 0) break;
    Offset += uint32_t(Length) / 4;
  }
  // Deleting it tells an incremental sender to go on.
  xcb_delete_property(Read, ReadWindow, Transfer);
  xcb_flush(Read);
  return true;
}

bool TXClipboard::Convert(xcb_atom_t Target, std::string& Data, xcb_atom_t& Type) {
  xcb_delete_property(Read, ReadWindow, Transfer);
  xcb_convert_selection(Read, ReadWindow, Clipboard, Target, Transfer, XCB_CURRENT_TIME);
  xcb_flush(Read);
  int64_t Deadline = TickMs() + ConvertTimeoutMs;
  for (;;) {
    TReply<xcb_generic_event_t> Event(WaitEvent(Deadline));
    if (!Event) return false;
    if ((Event->response_type & 0x7F) != XCB_SELECTION_NOTIFY) continue;
    const auto& Notify = *reinterpret_cast<xcb_selection_notify_event_t*>(Event.get());
    if (Notify.requestor != ReadWindow || Notify.target != Target) continue;
    if (Notify.property == XCB_ATOM_NONE) return false;  // refused
    break;
  }
  if (!ReadProperty(Data, Type)) return false;
  if (Type != Incr) return true;
  // Incremental: each new value of the property is the next piece, the
  // empty one ends it.
  std::string Whole, Piece;
  for (;;) {
    Deadline = TickMs() + ConvertTimeoutMs;
    bool NewValue = false;
    while (!NewValue) {
      TReply<xcb_generic_event_t> Event(WaitEvent(Deadline));
      if (!Event) return false;
      if ((Event->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) continue;
      const auto& Notify = *reinterpret_cast<xcb_property_notify_event_t*>(Event.get());
      NewValue = Notify.window == ReadWindow && Notify.atom == Transfer &&
                 Notify.state == XCB_PROPERTY_NEW_VALUE;
    }
    if (!ReadProperty(Piece, Type)) return false;
    if (Piece.empty()) break;
    Whole += Piece;
  }
  Data = std::move(Whole);
  return true;
}

TClipboardText TXClipboard::GetClipboardText() {
  std::lock_guard<std::mutex> Hold(ReadLock);
  TClipboardText Result;
  {
    TReply<xcb_get_selection_owner_reply_t> Owner(
        xcb_get_selection_owner_reply(Read, xcb_get_selection_owner(Read, Clipboard), nullptr));
    if (!Owner || Owner->owner == XCB_WINDOW_NONE) return Result;
  }
  std::string Data;
  xcb_atom_t Type = XCB_ATOM_NONE;
  std::vector<xcb_atom_t> Offered;
  if (Convert(Targets, Data, Type) && Type == XCB_ATOM_ATOM) {
    Offered.resize(Data.size() / 4);
    std::memcpy(Offered.data(), Data.data(), Offered.size() * 4);
  }
  auto IsOffered = [&](xcb_atom_t Atom) {
    return std::find(Offered.begin(), Offered.end(), Atom) != Offered.end();
  };
  if (IsOffered(PasswordHint) && Convert(PasswordHint, Data, Type) && Data == "secret") {
    Result.Secret = true;
    return Result;
  }
  // An owner that lists no targets may still convert; one that lists them
  // without text holds something else (a picture, files).
  if ((Offered.empty() || IsOffered(Utf8String)) && Convert(Utf8String, Data, Type)) {
    Result.Text = Type == XCB_ATOM_STRING ? Latin1ToUtf8(Data) : std::move(Data);
    return Result;
  }
  if ((Offered.empty() || IsOffered(XCB_ATOM_STRING)) && Convert(XCB_ATOM_STRING, Data, Type))
    Result.Text = Latin1ToUtf8(Data);
  return Result;
}

}  // namespace

std::unique_ptr<TClipboard> OpenSystemClipboard(std::string& Reason) {
  auto Clipboard = std::make_unique<TXClipboard>();
  if (!Clipboard->Open(Reason)) return nullptr;
  return Clipboard;
}

}  // namespace pondix::platform
