// The X11 clipboard against a real X server (Xvfb, started here) and another
// clipboard program (xclip).
#include "platform/clipboard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace pondix::platform {
namespace {

bool OnPath(const std::string& Program) {
  const char* Path = std::getenv("PATH");
  std::string Dirs = Path ? Path : "/usr/bin:/bin";
  for (size_t Start = 0; Start <= Dirs.size();) {
    size_t End = Dirs.find(':', Start);
    if (End == std::string::npos) End = Dirs.size();
    if (access((Dirs.substr(Start, End - Start) + "/" + Program).c_str(), X_OK) == 0) return true;
    Start = End + 1;
  }
  return false;
}

// A child process with its standard input and output as pipes of ours.
struct TChild {
  pid_t Pid = -1;
  int In = -1;   // its standard input, or -1
  int Out = -1;  // its standard output, or -1

  // Starts Argv; the child's descriptor 3 is Fd3 when given.
  static TChild Start(const std::vector<std::string>& Argv, bool WithInput, bool WithOutput,
                      int Fd3 = -1) {
    std::vector<char*> Args;
    for (const std::string& Arg : Argv) Args.push_back(const_cast<char*>(Arg.c_str()));
    Args.push_back(nullptr);
    int InPipe[2] = {-1, -1}, OutPipe[2] = {-1, -1};
    if (WithInput && pipe2(InPipe, O_CLOEXEC) != 0) return {};
    if (WithOutput && pipe2(OutPipe, O_CLOEXEC) != 0) return {};
    TChild Child;
    Child.Pid = fork();
    if (Child.Pid == 0) {
      // Only async-signal-safe calls until exec.
      if (InPipe[0] >= 0) dup2(InPipe[0], 0);
      if (OutPipe[1] >= 0) dup2(OutPipe[1], 1);
      if (Fd3 >= 0) dup2(Fd3, 3);
      // Their chatter (xclip's progress, Xvfb's keymap warnings) is not ours.
      const int Null = open("/dev/null", O_WRONLY);
      if (Null >= 0) dup2(Null, 2);
      execvp(Args[0], Args.data());
      _exit(127);
    }
    if (InPipe[0] >= 0) close(InPipe[0]);
    if (OutPipe[1] >= 0) close(OutPipe[1]);
    Child.In = InPipe[1];
    Child.Out = OutPipe[0];
    return Child;
  }

  void Write(const std::string& Bytes) {
    for (size_t Done = 0; Done < Bytes.size();) {
      ssize_t Count = write(In, Bytes.data() + Done, Bytes.size() - Done);
      if (Count <= 0) break;
      Done += size_t(Count);
    }
    close(In);
    In = -1;
  }

  // Everything it writes until it closes its output.
  std::string ReadAll() {
    std::string Bytes;
    char Piece[65536];
    ssize_t Count;
    while ((Count = read(Out, Piece, sizeof(Piece))) > 0) Bytes.append(Piece, size_t(Count));
    return Bytes;
  }

  int Wait() {
    int Status = 0;
    if (Pid > 0 && waitpid(Pid, &Status, 0) == Pid) Pid = -1;
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  }

  void End() {
    if (In >= 0) close(In);
    if (Out >= 0) close(Out);
    In = Out = -1;
    if (Pid > 0) {
      kill(Pid, SIGTERM);
      Wait();
    }
  }
};

class XClipboard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!OnPath("Xvfb")) return;
    const char* Old = std::getenv("DISPLAY");
    HadDisplay = Old != nullptr;
    if (Old) OldDisplay = Old;
    // Xvfb picks a free display and writes its number to descriptor 3.
    int Ready[2];
    ASSERT_EQ(pipe2(Ready, O_CLOEXEC), 0);
    Server = TChild::Start(
        {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0", "64x64x24"},
        false, false, Ready[1]);
    close(Ready[1]);
    std::string Number;
    pollfd Wait = {Ready[0], POLLIN, 0};
    char C;
    while (poll(&Wait, 1, 20000) > 0 && read(Ready[0], &C, 1) == 1 && C != '\n') Number += C;
    close(Ready[0]);
    ASSERT_FALSE(Number.empty()) << "Xvfb gave no display number";
    setenv("DISPLAY", (":" + Number).c_str(), 1);
  }

  static void TearDownTestSuite() {
    Server.End();
    if (HadDisplay) {
      setenv("DISPLAY", OldDisplay.c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
  }

  void SetUp() override {
    if (Server.Pid < 0) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(OnPath("xclip")) << "xclip is not installed";
    std::string Reason;
    Clipboard = OpenSystemClipboard(Reason);
    ASSERT_TRUE(Clipboard) << Reason;
  }

  void TearDown() override {
    for (TChild& Owner : Owners) Owner.End();
    Clipboard.reset();
  }

  // xclip takes the selection with Text as Target and serves it until
  // another owner comes; returns once the change has been seen.
  void XclipCopy(const std::string& Text, const std::string& Target = "UTF8_STRING") {
    const uint32_t Before = Clipboard->SequenceNumber();
    Owners.push_back(TChild::Start(
        {"xclip", "-quiet", "-selection", "clipboard", "-t", Target, "-i"}, true, false));
    Owners.back().Write(Text);
    const int64_t Deadline = TickMs() + 10000;
    while (Clipboard->SequenceNumber() == Before && TickMs() < Deadline) SleepMs(5);
    ASSERT_NE(Clipboard->SequenceNumber(), Before) << "no owner change seen";
  }

  std::string XclipPaste(const std::string& Target = "UTF8_STRING") {
    TChild Reader =
        TChild::Start({"xclip", "-selection", "clipboard", "-t", Target, "-o"}, false, true);
    std::string Text = Reader.ReadAll();
    Reader.End();
    return Text;
  }

  static inline TChild Server;
  static inline bool HadDisplay = false;
  static inline std::string OldDisplay;
  std::unique_ptr<TClipboard> Clipboard;
  std::vector<TChild> Owners;
};

struct TTextCase {
  const char* Name;
  std::string Text;
};

std::string Megabyte() {
  std::string Text;
  while (Text.size() < 1024 * 1024) Text += "line " + std::to_string(Text.size()) + " \xC3\xA9\n";
  return Text;
}

const std::vector<TTextCase>& TextCases() {
  static const std::vector<TTextCase> Cases = {
      {"ascii", "plain text"},
      {"non-ascii", "caf\xC3\xA9 \xE2\x9C\x93 \xE6\xBC\xA2\xE5\xAD\x97 \xF0\x9F\x98\x80"},
      {"one MiB (incremental)", Megabyte()},
  };
  return Cases;
}

TEST_F(XClipboard, ReadsWhatAnotherProgramCopied) {
  for (const TTextCase& Case : TextCases()) {
    XclipCopy(Case.Text);
    TClipboardText Read = Clipboard->GetClipboardText();
    EXPECT_FALSE(Read.Secret) << Case.Name;
    EXPECT_TRUE(Read.Text == Case.Text) << Case.Name << ": read " << Read.Text.size() << " bytes";
  }
}

TEST_F(XClipboard, PlacedTextIsReadByAnotherProgram) {
  for (const TTextCase& Case : TextCases()) {
    const uint32_t Before = Clipboard->SequenceNumber();
    ASSERT_TRUE(Clipboard->SetClipboardText(Case.Text)) << Case.Name;
    std::string Pasted = XclipPaste();
    EXPECT_TRUE(Pasted == Case.Text) << Case.Name << ": pasted " << Pasted.size() << " bytes";
    // Our own reader too: the text goes the incremental way both ways.
    EXPECT_TRUE(Clipboard->GetClipboardText().Text == Case.Text) << Case.Name;
    // Placing a text is a change like any other (the watcher then finds its fingerprint).
    EXPECT_NE(Clipboard->SequenceNumber(), Before) << Case.Name;
  }
}

TEST_F(XClipboard, ServesTheOlderTextFormsAndTheTargetList) {
  ASSERT_TRUE(Clipboard->SetClipboardText("caf\xC3\xA9 \xE2\x9C\x93"));
  EXPECT_EQ(XclipPaste("STRING"), "caf\xE9 ?");  // ISO 8859-1; the check mark has no place there
  EXPECT_EQ(XclipPaste("TEXT"), "caf\xC3\xA9 \xE2\x9C\x93");
  const std::string Targets = XclipPaste("TARGETS");
  for (const char* Target : {"TARGETS", "UTF8_STRING", "STRING", "TEXT"})
    EXPECT_NE(Targets.find(Target), std::string::npos) << Target << " missing from " << Targets;
  EXPECT_EQ(XclipPaste("image/png"), "");
}

TEST_F(XClipboard, AnotherOwnerReplacesOurText) {
  ASSERT_TRUE(Clipboard->SetClipboardText("ours"));
  XclipCopy("theirs");
  EXPECT_EQ(Clipboard->GetClipboardText().Text, "theirs");
  EXPECT_EQ(XclipPaste(), "theirs");
}

TEST_F(XClipboard, OlderOwnersStringIsConverted) {
  XclipCopy("caf\xE9", "STRING");
  EXPECT_EQ(Clipboard->GetClipboardText().Text, "caf\xC3\xA9");
}

TEST_F(XClipboard, NoTextAndSecretTextAreNotRead) {
  XclipCopy("\x89PNG\r\n", "image/png");
  TClipboardText Picture = Clipboard->GetClipboardText();
  EXPECT_EQ(Picture.Text, "");
  EXPECT_FALSE(Picture.Secret);
  // What a password manager offers beside the password.
  XclipCopy("secret", "x-kde-passwordManagerHint");
  TClipboardText Secret = Clipboard->GetClipboardText();
  EXPECT_TRUE(Secret.Secret);
  EXPECT_EQ(Secret.Text, "");
}

// A clipboard owner that offers what a password manager offers: the
// password as text and, beside it, x-kde-passwordManagerHint "secret".
// Serves requests on a thread of its own until it is destroyed.
class TPasswordOwner {
 public:
  TPasswordOwner(std::string Password, bool WithHint)
      : Password(std::move(Password)), WithHint(WithHint) {
    Connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(Connection)) return;
    Clipboard = Atom("CLIPBOARD");
    Targets = Atom("TARGETS");
    Utf8String = Atom("UTF8_STRING");
    Hint = Atom("x-kde-passwordManagerHint");
    Offered = {Targets, Utf8String};
    if (WithHint) Offered.push_back(Hint);
    const xcb_screen_t* Screen = xcb_setup_roots_iterator(xcb_get_setup(Connection)).data;
    Window = xcb_generate_id(Connection);
    xcb_create_window(Connection, XCB_COPY_FROM_PARENT, Window, Screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, Screen->root_visual, 0, nullptr);
    xcb_set_selection_owner(Connection, Window, Clipboard, XCB_CURRENT_TIME);
    xcb_flush(Connection);
    Thread = std::thread([this] { Serve(); });
  }

  ~TPasswordOwner() {
    Stopping = true;
    if (Thread.joinable()) Thread.join();
    xcb_disconnect(Connection);
  }

  bool Ready() const { return !xcb_connection_has_error(Connection); }

 private:
  xcb_atom_t Atom(const char* Name) {
    xcb_intern_atom_reply_t* Reply = xcb_intern_atom_reply(
        Connection, xcb_intern_atom(Connection, 0, uint16_t(std::strlen(Name)), Name), nullptr);
    const xcb_atom_t Result = Reply ? Reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(Reply);
    return Result;
  }

  void Serve() {
    pollfd Wait = {xcb_get_file_descriptor(Connection), POLLIN, 0};
    while (!Stopping) {
      xcb_generic_event_t* Event = xcb_poll_for_event(Connection);
      if (!Event) {
        poll(&Wait, 1, 20);
        continue;
      }
      if ((Event->response_type & 0x7F) == XCB_SELECTION_REQUEST) {
        Answer(*reinterpret_cast<xcb_selection_request_event_t*>(Event));
      }
      std::free(Event);
    }
  }

  void Answer(const xcb_selection_request_event_t& Request) {
    xcb_atom_t Property = Request.property;
    if (Request.target == Targets) {
      xcb_change_property(Connection, XCB_PROP_MODE_REPLACE, Request.requestor, Property,
                          XCB_ATOM_ATOM, 32, uint32_t(Offered.size()), Offered.data());
    } else if (Request.target == Utf8String || (Request.target == Hint && WithHint)) {
      const std::string& Value = Request.target == Hint ? HintValue : Password;
      xcb_change_property(Connection, XCB_PROP_MODE_REPLACE, Request.requestor, Property,
                          Utf8String, 8, uint32_t(Value.size()), Value.data());
    } else {
      Property = XCB_ATOM_NONE;
    }
    xcb_selection_notify_event_t Notify{};
    Notify.response_type = XCB_SELECTION_NOTIFY;
    Notify.time = Request.time;
    Notify.requestor = Request.requestor;
    Notify.selection = Request.selection;
    Notify.target = Request.target;
    Notify.property = Property;
    xcb_send_event(Connection, 0, Request.requestor, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&Notify));
    xcb_flush(Connection);
  }

  const std::string Password;
  const bool WithHint;
  const std::string HintValue = "secret";
  xcb_connection_t* Connection = nullptr;
  xcb_window_t Window = 0;
  xcb_atom_t Clipboard = 0, Targets = 0, Utf8String = 0, Hint = 0;
  std::vector<xcb_atom_t> Offered;
  std::atomic<bool> Stopping{false};
  std::thread Thread;
};

// The real case: the password is offered as text too, so the hint must be
// looked at before any text is read.
TEST_F(XClipboard, PasswordOfferedWithTheManagersHintIsNotRead) {
  const struct {
    const char* Name;
    bool WithHint;
    bool Secret;
    std::string Text;
  } Cases[] = {
      {"text with the hint", true, true, ""},
      {"the same text without it", false, false, "hunter2"},
  };
  for (const auto& Case : Cases) {
    const uint32_t Before = Clipboard->SequenceNumber();
    TPasswordOwner Owner("hunter2", Case.WithHint);
    ASSERT_TRUE(Owner.Ready()) << Case.Name;
    const int64_t Deadline = TickMs() + 10000;
    while (Clipboard->SequenceNumber() == Before && TickMs() < Deadline) SleepMs(5);
    ASSERT_NE(Clipboard->SequenceNumber(), Before) << Case.Name << ": no owner change seen";
    // The change seen may be the last case's owner going away: read until
    // this owner answers (with text, or as a secret).
    TClipboardText Read = Clipboard->GetClipboardText();
    while (!Read.Secret && Read.Text.empty() && TickMs() < Deadline) {
      SleepMs(10);
      Read = Clipboard->GetClipboardText();
    }
    EXPECT_EQ(Read.Secret, Case.Secret) << Case.Name;
    EXPECT_EQ(Read.Text, Case.Text) << Case.Name;
  }
}

TEST(XClipboardAbsent, NoDisplayGivesNoClipboardAndAReason) {
  const char* Old = std::getenv("DISPLAY");
  const std::string Saved = Old ? Old : "";
  for (const char* Display : {"", ":987"}) {
    if (*Display) {
      setenv("DISPLAY", Display, 1);
    } else {
      unsetenv("DISPLAY");
    }
    std::string Reason;
    EXPECT_EQ(OpenSystemClipboard(Reason), nullptr) << "DISPLAY=" << Display;
    EXPECT_FALSE(Reason.empty());
  }
  if (Old) {
    setenv("DISPLAY", Saved.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

}  // namespace
}  // namespace pondix::platform
