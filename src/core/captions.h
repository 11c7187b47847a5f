// Console captions, the "%" formatter and the console writer. Every line the
// program shows goes through WriteLine or WriteRaw, from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace pondix {

// Console colours (text attributes).
enum TColour : int {
  clLightGrey = 7,
  clDarkGrey = 8,
  clLightGreen = 10,
  clLightCyan = 11,
  clLightRed = 12,
  clYellow = 14,
  clWhite = 15,
};

extern const char* const CaptionIcons[15];

extern const std::string CaptionName;
extern const std::string CaptionFolder;
extern const std::string CaptionPorts;
extern const std::string CaptionPeerJoined;
extern const std::string CaptionPeerLeft;
extern const std::string CaptionPeersOnline;
extern const std::string CaptionWaitingForPeers;
extern const std::string CaptionSyncing;
extern const std::string CaptionSyncResult;
extern const std::string CaptionUpToDate;
extern const std::string CaptionFileChanged;
// A round of several local changes: their count, then each name (indented)
// up to a limit, then how many more.
extern const std::string CaptionChangeCount;
extern const std::string CaptionChangedName;
extern const std::string CaptionMoreNames;
extern const std::string CaptionFileDeleted;
extern const std::string CaptionDownload;
extern const std::string CaptionDownloadProgress;
// The progress of a large download where its line cannot be redrawn: a
// plain line now and then.
extern const std::string CaptionDownloadStatus;
// What a progress line adds once the rate is known: the rate (a size) per
// second and the time left.
extern const std::string CaptionDownloadRate;
// A file deleted here on a peer's word: its name and that peer.
extern const std::string CaptionLocalDelete;
extern const std::string CaptionScanning;
extern const std::string CaptionFolderBack;
extern const std::string CaptionFileCount;
extern const std::string CaptionReady;
extern const std::string CaptionStopping;
extern const std::string CaptionClipboardSent;
extern const std::string CaptionClipboardReceived;
extern const std::string CaptionClockDrift;
extern const std::string CaptionError;
// A peer's file this peer never fetches, and why.
extern const std::string CaptionNotFetched;
extern const std::string CaptionConflict;
extern const std::string CaptionConflictCopy;
extern const std::string CaptionChangeStays;
extern const std::string CaptionPrivateGroup;
extern const std::string CaptionOtherKey;
extern const std::string CaptionOffClock;
extern const std::string CaptionSameName;
extern const std::string CaptionTrash;
extern const std::string CaptionTrashOff;
// Names kept out of sync: the count of rules, a change of them, a bad line.
extern const std::string CaptionIgnoreRules;
extern const std::string CaptionIgnoreChanged;
extern const std::string CaptionIgnoreBadLine;
extern const std::string CaptionTrashPurged;
extern const std::string CaptionDeletedWhileStopped;
extern const std::string CaptionMassDeletion;
extern const std::string CaptionHeldReleased;
extern const std::string CaptionHeldDropped;
extern const std::string CaptionRestored;
extern const std::string CaptionRestoreLeft;
extern const std::string CaptionRestoreResult;
// A problem of the command line; the program does not start.
extern const std::string CaptionUsageError;
// No peer after a while: where the hellos went and what to check; its last
// argument adds what the system's firewall does, or is empty.
extern const std::string CaptionNoPeerHint;
// The firewall's part of the hint, for a program (pondix.exe) that no rule
// lets in on a Public network, or that a rule keeps out.
extern const std::string CaptionFirewallNoRule;
extern const std::string CaptionFirewallBlocks;

// One argument of FormatCaption: a text taken byte for byte, an integer in
// decimal, or a single character.
class TFormatArg {
 public:
  TFormatArg(std::string_view Text) : Text(Text) {}
  TFormatArg(const std::string& Text) : Text(Text) {}
  TFormatArg(const char* Text) : Text(Text) {}
  TFormatArg(int32_t Value) : Text(std::to_string(Value)) {}
  TFormatArg(int64_t Value) : Text(std::to_string(Value)) {}
  TFormatArg(char Character) : Text(1, Character) {}
  const std::string& Bytes() const { return Text; }

 private:
  std::string Text;
};

// Fills each "%" of Template with the next argument's text; a "%" without an
// argument left ends the filling and keeps the rest as it stands. Throws
// when given more than 31 arguments.
std::string FormatCaption(std::string_view Template, std::initializer_list<TFormatArg> Args);

// "[hh:nn:ss] " + the caption, filled with Args.
std::string TimedCaption(std::string_view Caption, std::initializer_list<TFormatArg> Args = {});

// What a line tells: errors and warnings go to the standard error, the rest
// to the standard output; the system's journal gets each line's priority.
enum TLineKind { lkNormal, lkWarning, lkError };

// Writes Text and a line end in Colour, then returns to light grey, as one
// unit that no other thread's output splits.
void WriteLine(std::string_view Text, int Colour, TLineKind Kind = lkNormal);

// Writes Text (and a line end when LineEnd) to the standard output without
// touching the colour.
void WriteRaw(std::string_view Text, bool LineEnd);

}  // namespace pondix
