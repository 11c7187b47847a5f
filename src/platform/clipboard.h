// The system clipboard's text, as UTF-8. Windows: the Win32 clipboard in its
// Unicode form. X11: the CLIPBOARD selection, watched through XFixes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace pondix::platform {

// Attempts to open the clipboard for one read or write, and the pause after
// each failed one (where another program can hold it open).
constexpr int ClipboardOpenTries = 3;
constexpr uint32_t ClipboardRetryMs = 50;

struct TClipboardText {
  std::string Text;     // UTF-8; empty when there is no text or it cannot be read
  bool Secret = false;  // the owner marked it as a password: never to leave this computer
};

// Every operation may be called from any thread; each keeps the clipboard
// only for its one read or write.
class TClipboard {
 public:
  virtual ~TClipboard() = default;

  // A number that changes whenever the clipboard's content changes (also
  // when this program changes it). Cheap: no read of the content.
  virtual uint32_t SequenceNumber() = 0;
  virtual TClipboardText GetClipboardText() = 0;
  // True when Text (UTF-8) replaced all of the clipboard's content.
  virtual bool SetClipboardText(const std::string& Text) = 0;
};

// The system clipboard, or none when this session has none (no X display can
// be opened); Reason then says why, in a few words.
std::unique_ptr<TClipboard> OpenSystemClipboard(std::string& Reason);

}  // namespace pondix::platform
