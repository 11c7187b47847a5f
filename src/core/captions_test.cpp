#include "core/captions.h"

#include <gtest/gtest.h>

#include <regex>

namespace pondix {
namespace {

TEST(FormatCaption, Table) {
  struct TCase {
    const char* What;
    std::string Result;
    std::string Expected;
  };
  const TCase Cases[] = {
      {"ports", FormatCaption(CaptionPorts, {7731, 7732}), "\u2301 UDP :7731, TCP :7732"},
      {"missing argument drops the rest's placeholder",
       FormatCaption(CaptionPorts, {7731}), "\u2301 UDP :7731, TCP :"},
      {"progress with percent", FormatCaption(CaptionDownloadProgress, {"a.iso", "#####...............", int64_t(25), '%'}),
       "  \u2193 a.iso [#####...............] 25%"},
      {"progress without percent", FormatCaption(CaptionDownloadProgress, {"a.iso", "#####...............", int64_t(25)}),
       "  \u2193 a.iso [#####...............] 25"},
      {"clock drift units", FormatCaption("[%] " + CaptionClockDrift, {"09:05:03", "bob", 7, 5}),
       "[09:05:03] \u26A0 bob - clock drift 7s exceeds 5s limit"},
      {"no arguments leaves the template", FormatCaption("[%] " + CaptionReady, {}), "[%] \u25B6 Ready"},
      {"percent inside a text argument", FormatCaption(CaptionFileChanged, {"100%.txt"}), "\u25B3 100%.txt"},
      {"negative integer", FormatCaption("%", {-5}), "-5"},
      {"64-bit integer", FormatCaption("%", {int64_t(-5000000000)}), "-5000000000"},
      {"empty text adds nothing", FormatCaption(CaptionFileChanged, {""}), "\u25B3 "},
      {"extra arguments ignored", FormatCaption("a%b", {"1", "2"}), "a1b"},
      {"double placeholder takes two", FormatCaption("%%", {"x", "y"}), "xy"},
      {"empty template", FormatCaption("", {"x"}), ""},
      {"placeholder at the end", FormatCaption("x%", {"y"}), "xy"},
  };
  for (const TCase& Case : Cases) EXPECT_EQ(Case.Result, Case.Expected) << Case.What;
}

TEST(FormatCaption, RefusesMoreThan31Arguments) {
  EXPECT_THROW(FormatCaption("%", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18,
                                   19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32}),
               std::exception);
}

TEST(TimedCaption, StampsTheLocalTime) {
  std::string Line = TimedCaption(CaptionUpToDate);
  EXPECT_TRUE(std::regex_match(Line, std::regex("\\[[0-2][0-9]:[0-5][0-9]:[0-5][0-9]\\] \xE2\x9C\x93 Up to date")))
      << Line;
  std::string Joined = TimedCaption(CaptionPeerJoined, {"alice", "192.168.1.20"});
  EXPECT_EQ(Joined.substr(10), " \u25CF alice (192.168.1.20)");
}

// UTF-8 of one code point of the Basic Multilingual Plane, written out here
// so that the expected bytes do not come from the table under test.
std::string Utf8Of(char32_t Code) {
  if (Code < 0x80) return std::string(1, char(Code));
  if (Code < 0x800) return {char(0xC0 | (Code >> 6)), char(0x80 | (Code & 0x3F))};
  return {char(0xE0 | (Code >> 12)), char(0x80 | ((Code >> 6) & 0x3F)), char(0x80 | (Code & 0x3F))};
}

// Each caption as the console shows it: the indent, the icon by its code
// point, then the text.
TEST(Captions, IndentIconAndText) {
  const char32_t Icons[15] = {0x25C6, 0x25B8, 0x2301, 0x25CF, 0x25CB, 0x21C4, 0x2713, 0x25B3,
                              0x2715, 0x2193, 0x2026, 0x25AA, 0x25B6, 0x25A0, 0x26A0};
  struct TCase {
    const std::string* Caption;
    bool Indent;
    int Icon;
    const char* Text;
  };
  const TCase Cases[] = {
      {&CaptionName, false, 0, " %"},
      {&CaptionFolder, false, 1, " %"},
      {&CaptionPorts, false, 2, " UDP :%, TCP :%"},
      {&CaptionPeerJoined, false, 3, " % (%)"},
      {&CaptionPeerLeft, false, 4, " %"},
      {&CaptionPeersOnline, false, 3, " % online: %"},
      {&CaptionWaitingForPeers, false, 4, " Waiting for peers..."},
      {&CaptionSyncing, false, 5, " %..."},
      {&CaptionSyncResult, false, 6, " % received, % sent"},
      {&CaptionUpToDate, false, 6, " Up to date"},
      {&CaptionFileChanged, false, 7, " %"},
      {&CaptionChangeCount, false, 7, " % local changes"},
      {&CaptionChangedName, true, 7, " %"},
      {&CaptionMoreNames, true, 10, " and % more"},
      {&CaptionFileDeleted, false, 8, " %"},
      {&CaptionDownload, true, 9, " % (%)"},
      {&CaptionDownloadProgress, true, 9, " % [%] %%"},
      {&CaptionDownloadStatus, true, 9, " % %% of %"},
      {&CaptionLocalDelete, false, 8, " % (deleted on %)"},
      {&CaptionScanning, false, 10, " Scanning..."},
      {&CaptionFileCount, false, 11, " % files"},
      {&CaptionReady, false, 12, " Ready"},
      {&CaptionStopping, false, 13, " Stopping..."},
      {&CaptionClipboardSent, false, 5, " Clipboard sent (% bytes)"},
      {&CaptionClipboardReceived, false, 5, " Clipboard received (% bytes)"},
      {&CaptionClockDrift, false, 14, " % - clock drift %s exceeds %s limit"},
      {&CaptionError, false, 8, " %"},
  };
  for (int i = 0; i < 15; ++i) EXPECT_EQ(CaptionIcons[i], Utf8Of(Icons[i])) << i;
  for (const TCase& Case : Cases) {
    const std::string Expected =
        std::string(Case.Indent ? "  " : "") + Utf8Of(Icons[Case.Icon]) + Case.Text;
    EXPECT_EQ(*Case.Caption, Expected) << Case.Text;
  }
}

}  // namespace
}  // namespace pondix
