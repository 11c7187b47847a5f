// Clipboard sharing: the watcher that reports each new local clipboard text,
// and the fingerprint that keeps a received text from being sent back.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/clipboard.h"
#include "platform/spin_lock.h"
#include "platform/thread.h"

namespace pondix {

constexpr uint32_t ClipboardPollMs = 200;  // pause before each look at the sequence number
constexpr int64_t ClipboardQuietMs = 500;  // least time between two reports

// SHA-256 of Text as 64 lower-case hex digits. Compares texts; never sent.
std::string ClipboardHash(const std::string& Text);

// Owned by the application, which destroys it after Terminate and WaitFor.
// OnChange runs on the watcher's thread with each new local text: not
// empty, not marked secret, not the previous report's text, not the text
// last received from a peer, and at least ClipboardQuietMs after the previous
// report. A change inside the quiet time is looked at again when it ends.
class TClipboardWatcher {
 public:
  using TOnChange = std::function<void(const std::string& Text)>;

  // Starts the thread; the first look comes ClipboardPollMs later. The text
  // already on the clipboard now is never reported.
  TClipboardWatcher(platform::TClipboard& Clipboard, TOnChange OnChange);
  // A watcher without a thread: the caller makes each look with Look.
  static std::unique_ptr<TClipboardWatcher> Stepped(platform::TClipboard& Clipboard,
                                                    TOnChange OnChange);
  ~TClipboardWatcher();  // Terminate, WaitFor
  TClipboardWatcher(const TClipboardWatcher&) = delete;
  TClipboardWatcher& operator=(const TClipboardWatcher&) = delete;

  // The fingerprint of the text last received from a peer. Any thread;
  // takes HashLock for the one assignment.
  void SetIgnoreHash(const std::string& Hash);

  // The thread leaves at its next look (at once while it sleeps).
  void Terminate();
  void WaitFor();

  // One look at the clipboard at tick Now. The thread's step; the caller's
  // with a stepped watcher.
  void Look(int64_t Now);

 private:
  TClipboardWatcher(platform::TClipboard& Clipboard, TOnChange OnChange, bool StartThread);
  void Execute();
  bool IsIgnored(const std::string& Hash);

  platform::TClipboard& Clipboard;
  const TOnChange OnChange;

  // Watcher thread only.
  uint32_t LastSequence;
  std::string LastHash;      // of the last reported text
  int64_t LastTextTick = 0;  // tick of the last report
  bool LookAgain = false;    // a change came inside the quiet time

  platform::TSpinLock HashLock;
  std::string IgnoreHash;  // guarded by HashLock

  std::mutex SleepLock;  // with Wake: lets Terminate cut a pause short
  std::condition_variable Wake;
  std::atomic<bool> Terminated{false};
  std::unique_ptr<platform::TWorkerThread> Thread;  // last: starts once all else is set
};

}  // namespace pondix
