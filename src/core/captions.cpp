#include "core/captions.h"

#include <algorithm>
#include <mutex>

#include "core/types.h"
#include "platform/console.h"
#include "platform/error.h"

namespace pondix {

const char* const CaptionIcons[15] = {
    "\u25C6", "\u25B8", "\u2301", "\u25CF", "\u25CB", "\u21C4", "\u2713", "\u25B3",
    "\u2715", "\u2193", "\u2026", "\u25AA", "\u25B6", "\u25A0", "\u26A0"};

namespace {

std::string Caption(bool Indent, int Icon, const char* Text) {
  return std::string(Indent ? "  " : "") + CaptionIcons[Icon] + Text;
}

// Serialises whole console writes; taken last and alone.
std::mutex& ConsoleLock() {
  static std::mutex Lock;
  return Lock;
}

}  // namespace

const std::string CaptionName = Caption(false, 0, " %");
const std::string CaptionFolder = Caption(false, 1, " %");
const std::string CaptionPorts = Caption(false, 2, " UDP :%, TCP :%");
const std::string CaptionPeerJoined = Caption(false, 3, " % (%)");
const std::string CaptionPeerLeft = Caption(false, 4, " %");
const std::string CaptionPeersOnline = Caption(false, 3, " % online: %");
const std::string CaptionWaitingForPeers = Caption(false, 4, " Waiting for peers...");
const std::string CaptionSyncing = Caption(false, 5, " %...");
const std::string CaptionSyncResult = Caption(false, 6, " % received, % sent");
const std::string CaptionUpToDate = Caption(false, 6, " Up to date");
const std::string CaptionFileChanged = Caption(false, 7, " %");
const std::string CaptionChangeCount = Caption(false, 7, " % local changes");
const std::string CaptionChangedName = Caption(true, 7, " %");
const std::string CaptionMoreNames = Caption(true, 10, " and % more");
const std::string CaptionFileDeleted = Caption(false, 8, " %");
const std::string CaptionDownload = Caption(true, 9, " % (%)");
const std::string CaptionDownloadProgress = Caption(true, 9, " % [%] %%");
const std::string CaptionDownloadStatus = Caption(true, 9, " % %% of %");
const std::string CaptionDownloadRate = ", %/s, % left";
const std::string CaptionLocalDelete = Caption(false, 8, " % (deleted on %)");
const std::string CaptionScanning = Caption(false, 10, " Scanning...");
const std::string CaptionFolderBack = Caption(false, 10, " The folder % is back: looking it over");
const std::string CaptionFileCount = Caption(false, 11, " % files");
const std::string CaptionReady = Caption(false, 12, " Ready");
const std::string CaptionStopping = Caption(false, 13, " Stopping...");
const std::string CaptionClipboardSent = Caption(false, 5, " Clipboard sent (% bytes)");
const std::string CaptionClipboardReceived = Caption(false, 5, " Clipboard received (% bytes)");
const std::string CaptionClockDrift = Caption(false, 14, " % - clock drift %s exceeds %s limit");
const std::string CaptionError = Caption(false, 8, " %");
const std::string CaptionNotFetched = Caption(false, 14, " % is not fetched: %");
const std::string CaptionConflict =
    Caption(false, 14, " Conflict: % changed on % and on %: %'s version stays, %'s is kept as %");
const std::string CaptionConflictCopy =
    Caption(false, 14, " Conflict: % changed on two computers: %'s version is kept as %");
const std::string CaptionChangeStays =
    Caption(false, 14, " % deleted on % but changed on %: the change stays");
const std::string CaptionPrivateGroup = Caption(false, 2, " Private group, key %");
const std::string CaptionOtherKey = Caption(false, 14, " a peer at % uses another key");
const std::string CaptionOffClock =
    Caption(false, 14, " a peer at % is % s % of our clock (limit % s): its datagrams are dropped");
const std::string CaptionSameName = Caption(
    false, 14, " another computer at % uses the same name (%): give one of them another with --name");
const std::string CaptionTrash = Caption(false, 1, " Trash: % files in % (kept % days)");
const std::string CaptionTrashOff = Caption(false, 1, " Trash: off (% files in %)");
const std::string CaptionIgnoreRules = Caption(false, 1, " Ignored: % rules (% and --ignore)");
const std::string CaptionIgnoreChanged = Caption(false, 5, " Ignore rules changed: % in force");
const std::string CaptionIgnoreBadLine = Caption(false, 14, " %, line %: % (%), left out");
const std::string CaptionTrashPurged =
    Caption(false, 11, " Trash: % files older than % days removed");
const std::string CaptionDeletedWhileStopped =
    Caption(false, 8, " % files deleted while Pondix was stopped: %");
const std::string CaptionMassDeletion = Caption(
    false, 8,
    " % of % files are gone from the folder %: nothing is deleted on the peers and nothing is "
    "fetched back. To delete them on the peers too, start Pondix with --confirm-deletions; to "
    "fetch them back from the peers, start it with --fetch-back");
const std::string CaptionHeldReleased =
    Caption(false, 8, " % deletions held back go to the peers (--confirm-deletions)");
const std::string CaptionHeldDropped =
    Caption(false, 9, " % deletions held back are dropped: the files come back from the peers "
                      "(--fetch-back)");
const std::string CaptionRestored = Caption(true, 9, " % (removed %)");
const std::string CaptionRestoreLeft = Caption(true, 14, " % left in the trash as %: %");
const std::string CaptionRestoreResult = Caption(false, 6, " % restored, % left in the trash");
const std::string CaptionUsageError = Caption(false, 8, " %; see --help");
const std::string CaptionNoPeerHint = Caption(
    false, 4,
    " No peer yet. Hellos went to %. Check that no firewall blocks UDP % and TCP % on any of the "
    "computers and that the network does not isolate its clients (guest Wi-Fi), or name a peer "
    "with --peer HOST%");
const std::string CaptionFirewallNoRule =
    ". Windows Firewall: this network is Public and has no rule for %; allow it, or mark the "
    "network Private";
const std::string CaptionFirewallBlocks =
    ". Windows Firewall: this network is Public and a rule blocks %; allow it, or mark the "
    "network Private";

std::string FormatCaption(std::string_view Template, std::initializer_list<TFormatArg> Args) {
  if (Args.size() > 31) throw platform::TError("Too many arguments for a caption");
  if (Template.empty() || Args.size() == 0) return std::string(Template);
  std::string Result;
  Result.reserve(Template.size() + 32);
  auto Next = Args.begin();
  size_t Pos = 0;
  while (Pos < Template.size()) {
    size_t Mark = Template.find('%', Pos);
    if (Mark == std::string_view::npos) {
      Result.append(Template.substr(Pos));
      break;
    }
    Result.append(Template.substr(Pos, Mark - Pos));
    if (Next == Args.end()) {
      Result.append(Template.substr(Mark + 1));
      break;
    }
    Result.append(Next->Bytes());
    ++Next;
    Pos = Mark + 1;
  }
  return Result;
}

std::string TimedCaption(std::string_view Caption, std::initializer_list<TFormatArg> Args) {
  // The time fills the stamp's one placeholder; the caption's own
  // arguments fill the rest, exactly as one call over "[%] " + Caption would.
  return FormatCaption("[%] ", {TimeText()}) + FormatCaption(Caption, Args);
}

namespace {

// The syslog priority that the journal reads at the start of a line.
std::string_view JournalPriority(TLineKind Kind) {
  switch (Kind) {
    case lkError:
      return "<3>";
    case lkWarning:
      return "<4>";
    case lkNormal:
      break;
  }
  return "<6>";
}

}  // namespace

void WriteLine(std::string_view Text, int Colour, TLineKind Kind) {
  const platform::TConsoleStream Stream = Kind == lkNormal ? platform::csOutput : platform::csError;
  if (!platform::ConsoleAvailable(Stream)) return;
  std::string Bytes;
  if (platform::ConsoleToJournal(Stream)) {
    // Each line of the text carries the priority, not only the first.
    const std::string_view Priority = JournalPriority(Kind);
    size_t Start = 0;
    while (Start <= Text.size()) {
      const size_t End = std::min(Text.find('\n', Start), Text.size());
      if (Start > 0) Bytes += '\n';
      Bytes.append(Priority);
      Bytes.append(Text.substr(Start, End - Start));
      Start = End + 1;
    }
    Bytes = platform::ConsoleEncode(Bytes);
  } else {
    Bytes = platform::ConsoleEncode(Text);
  }
  Bytes.append(platform::ConsoleLineEnd());
  std::lock_guard<std::mutex> Hold(ConsoleLock());
  platform::ConsoleWriteInColour(Stream, Bytes, Colour);
}

void WriteRaw(std::string_view Text, bool LineEnd) {
  if (!platform::ConsoleAvailable()) return;
  std::string Bytes = platform::ConsoleEncode(Text);
  if (LineEnd) Bytes.append(platform::ConsoleLineEnd());
  std::lock_guard<std::mutex> Hold(ConsoleLock());
  platform::ConsoleWrite(platform::csOutput, Bytes);
}

}  // namespace pondix
