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

TEST(Captions, BytesAndIcons) {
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
      {&CaptionFileDeleted, false, 8, " %"},
      {&CaptionDownload, true, 9, " % (%)"},
      {&CaptionDownloadProgress, true, 9, " % [%] %%"},
      {&CaptionLocalDelete, true, 8, " %"},
      {&CaptionScanning, false, 10, " Scanning..."},
      {&CaptionFileCount, false, 11, " % files"},
      {&CaptionReady, false, 12, " Ready"},
      {&CaptionStopping, false, 13, " Stopping..."},
      {&CaptionClipboardSent, false, 5, " Clipboard sent (% bytes)"},
      {&CaptionClipboardReceived, false, 5, " Clipboard received (% bytes)"},
      {&CaptionClockDrift, false, 14, " % - clock drift %s exceeds %s limit"},
      {&CaptionError, false, 8, " %"},
  };
  const char* const IconBytes[15] = {
      "\xE2\x97\x86", "\xE2\x96\xB8", "\xE2\x8C\x81", "\xE2\x97\x8F", "\xE2\x97\x8B",
      "\xE2\x87\x84", "\xE2\x9C\x93", "\xE2\x96\xB3", "\xE2\x9C\x95", "\xE2\x86\x93",
      "\xE2\x80\xA6", "\xE2\x96\xAA", "\xE2\x96\xB6", "\xE2\x96\xA0", "\xE2\x9A\xA0"};
  for (int i = 0; i < 15; ++i) EXPECT_STREQ(CaptionIcons[i], IconBytes[i]) << i;
  for (const TCase& Case : Cases) {
    std::string Expected = std::string(Case.Indent ? "  " : "") + IconBytes[Case.Icon] + Case.Text;
    EXPECT_EQ(*Case.Caption, Expected) << Case.Text;
  }
}

}  // namespace
}  // namespace pondix
