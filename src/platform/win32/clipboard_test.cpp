// The Win32 clipboard: a round trip through the system, the password
// managers' marks, and a clipboard that another thread holds open.
#include "platform/clipboard.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <thread>

namespace pondix::platform {
namespace {

// Puts Unicode Text and, when Format is not 0, a DWORD Value in Format.
void PutMarked(const wchar_t* Text, const wchar_t* Format, DWORD Value) {
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  const size_t Bytes = (wcslen(Text) + 1) * sizeof(wchar_t);
  HGLOBAL Block = GlobalAlloc(GMEM_MOVEABLE, Bytes);
  std::memcpy(GlobalLock(Block), Text, Bytes);
  GlobalUnlock(Block);
  SetClipboardData(CF_UNICODETEXT, Block);
  if (Format) {
    HGLOBAL Mark = GlobalAlloc(GMEM_MOVEABLE, sizeof(DWORD));
    std::memcpy(GlobalLock(Mark), &Value, sizeof(DWORD));
    GlobalUnlock(Mark);
    SetClipboardData(RegisterClipboardFormatW(Format), Mark);
  }
  CloseClipboard();
}

class WinClipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string Reason;
    Clipboard = OpenSystemClipboard(Reason);
    ASSERT_TRUE(Clipboard) << Reason;
  }
  std::unique_ptr<TClipboard> Clipboard;
};

TEST_F(WinClipboard, RoundTripKeepsEveryCharacter) {
  const std::string Texts[] = {
      "plain text",
      "caf\xC3\xA9 \xE2\x9C\x93 \xE6\xBC\xA2\xE5\xAD\x97 \xF0\x9F\x98\x80",  // an emoji: two UTF-16
                                                                             // units
      std::string(300000, 'x'),
  };
  for (const std::string& Text : Texts) {
    const uint32_t Before = Clipboard->SequenceNumber();
    ASSERT_TRUE(Clipboard->SetClipboardText(Text));
    EXPECT_NE(Clipboard->SequenceNumber(), Before);
    TClipboardText Read = Clipboard->GetClipboardText();
    EXPECT_FALSE(Read.Secret);
    EXPECT_TRUE(Read.Text == Text)
        << "read " << Read.Text.size() << " of " << Text.size() << " bytes";
  }
  // What other programs see is Unicode text, not bytes in a code page.
  ASSERT_TRUE(OpenClipboard(nullptr));
  const auto* Wide = static_cast<const wchar_t*>(GlobalLock(GetClipboardData(CF_UNICODETEXT)));
  ASSERT_NE(Wide, nullptr);
  EXPECT_EQ(std::wstring(Wide).size(), 300000u);
  GlobalUnlock(GetClipboardData(CF_UNICODETEXT));
  CloseClipboard();
  ASSERT_TRUE(Clipboard->SetClipboardText("\xE2\x9C\x93"));
  ASSERT_TRUE(OpenClipboard(nullptr));
  Wide = static_cast<const wchar_t*>(GlobalLock(GetClipboardData(CF_UNICODETEXT)));
  ASSERT_NE(Wide, nullptr);
  EXPECT_EQ(std::wstring(Wide), L"\x2713");
  GlobalUnlock(GetClipboardData(CF_UNICODETEXT));
  CloseClipboard();
}

TEST_F(WinClipboard, PasswordManagerMarksMakeTextSecret) {
  struct {
    const wchar_t* Format;
    DWORD Value;
    bool Secret;
  } const Cases[] = {
      {nullptr, 0, false},
      {L"ExcludeClipboardContentFromMonitorProcessing", 0, true},
      {L"CanIncludeInClipboardHistory", 0, true},
      {L"CanIncludeInClipboardHistory", 1, false},
  };
  for (const auto& Case : Cases) {
    PutMarked(L"hunter2", Case.Format, Case.Value);
    TClipboardText Read = Clipboard->GetClipboardText();
    EXPECT_EQ(Read.Secret, Case.Secret)
        << (Case.Format ? "marked" : "unmarked") << " " << Case.Value;
    EXPECT_EQ(Read.Text, Case.Secret ? "" : "hunter2");
  }
}

TEST_F(WinClipboard, NoTextGivesNothing) {
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  CloseClipboard();
  TClipboardText Read = Clipboard->GetClipboardText();
  EXPECT_EQ(Read.Text, "");
  EXPECT_FALSE(Read.Secret);
}

TEST_F(WinClipboard, ClipboardHeldOpenElsewhere) {
  ASSERT_TRUE(Clipboard->SetClipboardText("before"));
  // Held through a window of this thread, as another program holds it.
  HWND Holder =
      CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  ASSERT_NE(Holder, nullptr);
  ASSERT_TRUE(OpenClipboard(Holder));
  std::string Read = "unset";
  bool Placed = true;
  std::thread Other([&] {
    Read = Clipboard->GetClipboardText().Text;
    Placed = Clipboard->SetClipboardText("during");
  });
  Other.join();
  CloseClipboard();
  DestroyWindow(Holder);
  EXPECT_EQ(Read, "");
  EXPECT_FALSE(Placed);
  EXPECT_EQ(Clipboard->GetClipboardText().Text, "before");
}

}  // namespace
}  // namespace pondix::platform
