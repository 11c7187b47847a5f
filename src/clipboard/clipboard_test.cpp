// The clipboard watcher's rules over a fake clipboard, and the fingerprint.
#include "clipboard/clipboard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace pondix {
namespace {

class TFakeClipboard : public platform::TClipboard {
 public:
  uint32_t SequenceNumber() override {
    std::lock_guard<std::mutex> Hold(Lock);
    return Sequence;
  }
  platform::TClipboardText GetClipboardText() override {
    std::lock_guard<std::mutex> Hold(Lock);
    ++Reads;
    return Content;
  }
  bool SetClipboardText(const std::string& Text) override {
    Put(Text, false);
    return true;
  }
  // A copy by another program: the content changes and so does the number.
  void Put(const std::string& Text, bool Secret) {
    std::lock_guard<std::mutex> Hold(Lock);
    Content = {Text, Secret};
    ++Sequence;
  }
  int ReadCount() {
    std::lock_guard<std::mutex> Hold(Lock);
    return Reads;
  }

 private:
  std::mutex Lock;
  uint32_t Sequence = 41;
  platform::TClipboardText Content;
  int Reads = 0;
};

enum TAction { acCopy, acCopySecret, acReceive, acLook };

struct TStep {
  TAction Action;
  int64_t AtMs;  // ticks after the start, for looks
  std::string Text;
};

struct TRuleCase {
  const char* Name;
  std::string StartText;  // on the clipboard before the watcher exists
  std::vector<TStep> Steps;
  std::vector<std::string> Reported;
};

// A look at a time; the others happen just before the look that follows.
TStep Look(int64_t AtMs) { return {acLook, AtMs, ""}; }
TStep Copy(std::string Text) { return {acCopy, 0, std::move(Text)}; }
TStep CopySecret(std::string Text) { return {acCopySecret, 0, std::move(Text)}; }
TStep Receive(std::string Text) { return {acReceive, 0, std::move(Text)}; }

const TRuleCase RuleCases[] = {
    {"StartTextNotSent", "old", {Look(200), Look(400), Copy("new"), Look(600)}, {"new"}},
    {"NewTextSentOnce", "", {Copy("a"), Look(200), Look(400), Look(1000)}, {"a"}},
    {"SameTextAgainNotSent", "", {Copy("a"), Look(200), Copy("a"), Look(90000)}, {"a"}},
    {"OnlyTheLatestOfTwoCopiesBetweenLooks", "", {Copy("a"), Copy("b"), Look(200)}, {"b"}},
    {"ReceivedTextNotEchoed",
     "",
     {Receive("x"), Look(200), Copy("x"), Look(90000), Receive("y"), Look(90200), Copy("x"),
      Look(90400)},
     {"x"}},
    {"ReceivedAfterAReportNotEchoed",
     "",
     {Copy("a"), Look(200), Receive("b"), Look(1000), Copy("a"), Look(1200)},
     {"a"}},
    {"CopyInsideQuietTimeSentWhenItEnds",
     "",
     {Copy("a"), Look(200), Copy("b"), Look(400), Look(600), Look(800)},
     {"a", "b"}},
    {"CatchUpSendsWhatTheClipboardThenHolds",
     "",
     {Copy("a"), Look(200), Copy("b"), Look(400), Copy("c"), Look(600), Look(800)},
     {"a", "c"}},
    {"CatchUpDropsTextThatNoLongerQualifies",
     "",
     {Copy("a"), Look(200), Copy("b"), Look(400), Copy("a"), Look(600), Look(800)},
     {"a"}},
    {"CatchUpHappensOnce",
     "",
     {Copy("a"), Look(200), Copy("b"), Look(400), Look(800), Look(2000)},
     {"a", "b"}},
    {"EmptyTextAndNonTextIgnored", "", {Copy(""), Look(200), Copy("t"), Look(400)}, {"t"}},
    {"SecretTextIgnored",
     "",
     {CopySecret("hunter2"), Look(200), Look(1000), Copy("a"), Look(1200)},
     {"a"}},
    {"SecretTextInsideQuietTimeIgnored",
     "",
     {Copy("a"), Look(200), CopySecret("hunter2"), Look(400), Look(800)},
     {"a"}},
};

class ClipboardRules : public ::testing::TestWithParam<TRuleCase> {};

TEST_P(ClipboardRules, ReportsExactlyTheQualifyingTexts) {
  const TRuleCase& Case = GetParam();
  TFakeClipboard Clipboard;
  if (!Case.StartText.empty()) Clipboard.Put(Case.StartText, false);
  std::vector<std::string> Reported;
  auto Watcher = TClipboardWatcher::Stepped(
      Clipboard, [&](const std::string& Text) { Reported.push_back(Text); });
  // Any moment well past system start: the first report passes the quiet time.
  const int64_t Start = 1000000;
  for (const TStep& Step : Case.Steps) {
    switch (Step.Action) {
      case acCopy:
        Clipboard.Put(Step.Text, false);
        break;
      case acCopySecret:
        Clipboard.Put(Step.Text, true);
        break;
      case acReceive:
        // The application's order: fingerprint first, then the clipboard.
        Watcher->SetIgnoreHash(ClipboardHash(Step.Text));
        Clipboard.SetClipboardText(Step.Text);
        break;
      case acLook:
        Watcher->Look(Start + Step.AtMs);
        break;
    }
  }
  EXPECT_EQ(Reported, Case.Reported);
}

INSTANTIATE_TEST_SUITE_P(Watcher, ClipboardRules, ::testing::ValuesIn(RuleCases),
                         [](const ::testing::TestParamInfo<TRuleCase>& Info) {
                           return std::string(Info.param.Name);
                         });

TEST(ClipboardWatcher, ReadsTheClipboardOnlyAfterAChange) {
  TFakeClipboard Clipboard;
  Clipboard.Put("start", false);
  auto Watcher = TClipboardWatcher::Stepped(Clipboard, nullptr);
  for (int i = 1; i <= 50; ++i) Watcher->Look(1000000 + i * 200);
  EXPECT_EQ(Clipboard.ReadCount(), 0);
  Clipboard.Put("next", false);
  for (int i = 51; i <= 60; ++i) Watcher->Look(1000000 + i * 200);
  EXPECT_EQ(Clipboard.ReadCount(), 1);
}

// The thread: reports on its own thread, and a terminate request ends it
// while it sleeps.
TEST(ClipboardWatcher, ThreadReportsAndEndsOnRequest) {
  TFakeClipboard Clipboard;
  std::mutex Lock;
  std::condition_variable Changed;
  std::vector<std::string> Reported;
  std::thread::id ReportThread;
  TClipboardWatcher Watcher(Clipboard, [&](const std::string& Text) {
    std::lock_guard<std::mutex> Hold(Lock);
    Reported.push_back(Text);
    ReportThread = std::this_thread::get_id();
    Changed.notify_all();
  });
  Clipboard.Put("copied \xE2\x9C\x93", false);
  {
    std::unique_lock<std::mutex> Hold(Lock);
    Changed.wait_for(Hold, std::chrono::seconds(20), [&] { return !Reported.empty(); });
    ASSERT_EQ(Reported, std::vector<std::string>{"copied \xE2\x9C\x93"});
    EXPECT_NE(ReportThread, std::this_thread::get_id());
  }
  Watcher.Terminate();
  Watcher.WaitFor();
  // Ended: later copies are not reported, also once a watcher still
  // running has reported two of them, more than a look apart.
  std::vector<std::string> SeenByOther;
  TClipboardWatcher Other(Clipboard, [&](const std::string& Text) {
    std::lock_guard<std::mutex> Hold(Lock);
    SeenByOther.push_back(Text);
    Changed.notify_all();
  });
  std::unique_lock<std::mutex> Hold(Lock);
  for (const char* Later : {"after", "later still"}) {
    Hold.unlock();
    Clipboard.Put(Later, false);
    Hold.lock();
    ASSERT_TRUE(Changed.wait_for(Hold, std::chrono::seconds(20),
                                 [&] { return !SeenByOther.empty() && SeenByOther.back() == Later; }))
        << Later;
  }
  EXPECT_EQ(Reported.size(), 1u);
}

TEST(ClipboardHash, KnownDigests) {
  struct {
    std::string Text;
    const char* Digest;
  } const Cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& Case : Cases) {
    EXPECT_EQ(ClipboardHash(Case.Text), Case.Digest) << "text of " << Case.Text.size() << " bytes";
  }
}

}  // namespace
}  // namespace pondix
