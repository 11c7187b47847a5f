#include "clipboard/clipboard.h"

#include <chrono>
#include <exception>

#include "core/captions.h"
#include "platform/clock.h"
#include "platform/sha256.h"

namespace pondix {

std::string ClipboardHash(const std::string& Text) {
  platform::TSha256 Sha;
  Sha.Update(Text.data(), Text.size());
  return platform::DigestHex(Sha.Final());
}

TClipboardWatcher::TClipboardWatcher(platform::TClipboard& Clipboard, TOnChange OnChange)
    : TClipboardWatcher(Clipboard, std::move(OnChange), true) {}

std::unique_ptr<TClipboardWatcher> TClipboardWatcher::Stepped(platform::TClipboard& Clipboard,
                                                              TOnChange OnChange) {
  return std::unique_ptr<TClipboardWatcher>(
      new TClipboardWatcher(Clipboard, std::move(OnChange), false));
}

TClipboardWatcher::TClipboardWatcher(platform::TClipboard& Clipboard, TOnChange OnChange,
                                     bool StartThread)
    : Clipboard(Clipboard), OnChange(std::move(OnChange)) {
  // What is on the clipboard already was copied before we were asked to share.
  LastSequence = Clipboard.SequenceNumber();
  if (StartThread) Thread = std::make_unique<platform::TWorkerThread>([this] { Execute(); });
}

TClipboardWatcher::~TClipboardWatcher() {
  Terminate();
  WaitFor();
}

void TClipboardWatcher::SetIgnoreHash(const std::string& Hash) {
  // Copied before the lock: the hold is one pointer swap, never an allocation.
  std::string Copy = Hash;
  std::lock_guard<platform::TSpinLock> Hold(HashLock);
  IgnoreHash.swap(Copy);
}

bool TClipboardWatcher::IsIgnored(const std::string& Hash) {
  std::lock_guard<platform::TSpinLock> Hold(HashLock);
  return Hash == IgnoreHash;
}

void TClipboardWatcher::Terminate() {
  {
    std::lock_guard<std::mutex> Hold(SleepLock);
    Terminated = true;
  }
  Wake.notify_all();
}

void TClipboardWatcher::WaitFor() {
  if (Thread) Thread->Join();
}

void TClipboardWatcher::Execute() {
  while (!Terminated) {
    {
      std::unique_lock<std::mutex> Hold(SleepLock);
      if (Wake.wait_for(Hold, std::chrono::milliseconds(ClipboardPollMs),
                        [this] { return Terminated.load(); }))
        break;
    }
    // A failed look (no memory, a failing handler) loses that one change only.
    try {
      Look(platform::TickMs());
    } catch (const std::exception& Error) {
      WriteLine(TimedCaption(CaptionError, {Error.what()}), clLightRed, lkError);
    }
  }
}

void TClipboardWatcher::Look(int64_t Now) {
  const uint32_t Sequence = Clipboard.SequenceNumber();
  if (Sequence == LastSequence) {
    // A change dropped inside the quiet time is looked at once it ends, so
    // the last text copied in a quick series is not lost.
    if (!LookAgain || Now - LastTextTick < ClipboardQuietMs) return;
  }
  // Seen from here on, whatever follows decides.
  LastSequence = Sequence;
  if (Now - LastTextTick < ClipboardQuietMs) {
    LookAgain = true;
    return;
  }
  LookAgain = false;
  const platform::TClipboardText Read = Clipboard.GetClipboardText();
  // Passwords travel unencrypted otherwise.
  if (Read.Text.empty() || Read.Secret) return;
  std::string Hash = ClipboardHash(Read.Text);
  if (Hash == LastHash) return;
  if (IsIgnored(Hash)) return;  // it came from a peer
  LastHash = std::move(Hash);
  LastTextTick = Now;
  if (OnChange) OnChange(Read.Text);
}

}  // namespace pondix
