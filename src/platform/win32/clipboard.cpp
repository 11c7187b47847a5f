// The Win32 clipboard in its Unicode form (CF_UNICODETEXT); UTF-8 at the seam.
#include "platform/clipboard.h"

#include <windows.h>

#include <cstring>
#include <cwchar>

#include "platform/win32/utf.h"

namespace pondix::platform {

namespace {

// Held open for one read or write; closed on every path.
class TOpenClipboard {
 public:
  TOpenClipboard() {
    for (int Try = 0; Try < ClipboardOpenTries && !Opened; ++Try) {
      Opened = OpenClipboard(nullptr) != 0;
      if (!Opened) Sleep(ClipboardRetryMs);
    }
  }
  ~TOpenClipboard() {
    if (Opened) CloseClipboard();
  }
  TOpenClipboard(const TOpenClipboard&) = delete;
  TOpenClipboard& operator=(const TOpenClipboard&) = delete;
  explicit operator bool() const { return Opened; }

 private:
  bool Opened = false;
};

// A global block locked for reading; unlocked on every path.
class TLockedBlock {
 public:
  explicit TLockedBlock(HANDLE Block)
      : Block(Block), Address(Block ? GlobalLock(Block) : nullptr) {}
  ~TLockedBlock() {
    if (Address) GlobalUnlock(Block);
  }
  TLockedBlock(const TLockedBlock&) = delete;
  TLockedBlock& operator=(const TLockedBlock&) = delete;
  const void* Data() const { return Address; }
  size_t Size() const { return Address ? GlobalSize(Block) : 0; }

 private:
  HANDLE Block;
  void* Address;
};

// Password managers mark what must not leave the computer: the first format
// by its presence, the second by the value 0.
bool MarkedSecret() {
  static const UINT Exclude =
      RegisterClipboardFormatW(L"ExcludeClipboardContentFromMonitorProcessing");
  static const UINT HistoryAllowed = RegisterClipboardFormatW(L"CanIncludeInClipboardHistory");
  if (Exclude != 0 && IsClipboardFormatAvailable(Exclude)) return true;
  if (HistoryAllowed == 0 || !IsClipboardFormatAvailable(HistoryAllowed)) return false;
  TLockedBlock Value(GetClipboardData(HistoryAllowed));
  DWORD Allowed = 1;
  if (Value.Size() >= sizeof(Allowed)) std::memcpy(&Allowed, Value.Data(), sizeof(Allowed));
  return Allowed == 0;
}

class TWinClipboard : public TClipboard {
 public:
  uint32_t SequenceNumber() override { return GetClipboardSequenceNumber(); }

  TClipboardText GetClipboardText() override {
    TClipboardText Result;
    TOpenClipboard Open;
    if (!Open) return Result;
    if (MarkedSecret()) {
      Result.Secret = true;
      return Result;
    }
    TLockedBlock Text(GetClipboardData(CF_UNICODETEXT));
    if (!Text.Data()) return Result;
    // Up to the first zero, and never past the block.
    const auto* Chars = static_cast<const wchar_t*>(Text.Data());
    const size_t Limit = Text.Size() / sizeof(wchar_t);
    const size_t Length = wcsnlen(Chars, Limit);
    Result.Text = win32::ToUtf8Lossy(std::wstring_view(Chars, Length));
    return Result;
  }

  bool SetClipboardText(const std::string& Text) override {
    std::wstring Wide;
    if (!win32::ToWide(Text, Wide)) return false;
    const size_t Bytes = (Wide.size() + 1) * sizeof(wchar_t);
    HGLOBAL Block = GlobalAlloc(GMEM_MOVEABLE, Bytes);
    if (!Block) return false;
    void* Address = GlobalLock(Block);
    if (!Address) {
      GlobalFree(Block);
      return false;
    }
    std::memcpy(Address, Wide.c_str(), Bytes);
    GlobalUnlock(Block);
    TOpenClipboard Open;
    // The block becomes the system's once SetClipboardData takes it.
    if (!Open || !EmptyClipboard() || !SetClipboardData(CF_UNICODETEXT, Block)) {
      GlobalFree(Block);
      return false;
    }
    return true;
  }
};

}  // namespace

std::unique_ptr<TClipboard> OpenSystemClipboard(std::string&) {
  return std::make_unique<TWinClipboard>();
}

}  // namespace pondix::platform
