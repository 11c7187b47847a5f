#include "sync/progress.h"

#include <utility>

#include "core/captions.h"
#include "core/types.h"
#include "platform/clock.h"

namespace pondix {

namespace {

constexpr int ProgressCells = 20;
constexpr size_t ProgressLineBytes = 78;
// How often a sample of the progress is kept for the rate.
constexpr int64_t RateSampleEveryMs = 250;

void WriteToConsole(TSyncProgressHelper::TOutput Kind, const std::string& Text) {
  switch (Kind) {
    case TSyncProgressHelper::poRedraw:
      WriteRaw("\r" + Text, false);
      break;
    case TSyncProgressHelper::poEndLine:
      WriteRaw("\r", true);
      break;
    case TSyncProgressHelper::poPlainLine:
      WriteLine(Text, clLightGrey);
      break;
  }
}

// ", 11.2 MB/s, 1:05 left" once a rate is known; nothing before, nor while
// nothing moves (no time left can be told then).
std::string RateText(int64_t Done, int64_t Total, std::optional<int64_t> BytesPerSecond) {
  if (!BytesPerSecond || *BytesPerSecond <= 0) return std::string();
  const int64_t Left = Total > Done ? Total - Done : 0;
  const int64_t Seconds = (Left + *BytesPerSecond - 1) / *BytesPerSecond;
  return FormatCaption(CaptionDownloadRate, {FormatSize(*BytesPerSecond), TimeLeftText(Seconds)});
}

}  // namespace

std::string TimeLeftText(int64_t Seconds) {
  if (Seconds < 0) Seconds = 0;
  auto TwoDigits = [](int64_t Value) { return (Value < 10 ? "0" : "") + std::to_string(Value); };
  if (Seconds < 3600) return std::to_string(Seconds / 60) + ":" + TwoDigits(Seconds % 60);
  return std::to_string(Seconds / 3600) + ":" + TwoDigits(Seconds / 60 % 60) + ":" +
         TwoDigits(Seconds % 60);
}

TSyncProgressHelper::TSyncProgressHelper(std::string FileName, bool Redrawn, TClock GivenClock,
                                         TWrite GivenWrite)
    : FileName(std::move(FileName)),
      Redrawn(Redrawn),
      Clock(GivenClock ? std::move(GivenClock) : TClock(platform::TickMs)),
      Write(GivenWrite ? std::move(GivenWrite) : TWrite(WriteToConsole)),
      StartTick(Clock()),
      NextPlainTick(StartTick + PlainLineEveryMs) {}

std::string TSyncProgressHelper::ProgressText(int64_t Done, int64_t Total,
                                              std::optional<int64_t> BytesPerSecond) const {
  if (Total <= 0) return std::string();
  const int64_t Percent = Done * 100 / Total;
  const int64_t Filled = Done * ProgressCells / Total;
  std::string Bar;
  for (int i = 1; i <= ProgressCells; ++i) Bar += i <= Filled ? '#' : '.';
  std::string Text = FormatCaption(CaptionDownloadProgress, {FileName, Bar, Percent, '%'});
  Text += RateText(Done, Total, BytesPerSecond);
  if (Text.size() < ProgressLineBytes) Text.append(ProgressLineBytes - Text.size(), ' ');
  return Text;
}

std::string TSyncProgressHelper::StatusText(int64_t Done, int64_t Total,
                                            std::optional<int64_t> BytesPerSecond) const {
  if (Total <= 0) return std::string();
  return FormatCaption(CaptionDownloadStatus,
                       {FileName, int64_t(Done * 100 / Total), '%', FormatSize(Total)}) +
         RateText(Done, Total, BytesPerSecond);
}

std::optional<int64_t> TSyncProgressHelper::Rate(int64_t Now, int64_t Done) const {
  if (Samples.empty()) return std::nullopt;
  const TSample& From = Samples.front();
  const int64_t Span = Now - From.Tick;
  if (Span < RateMinSpanMs || Done < From.Done) return std::nullopt;
  return int64_t(double(Done - From.Done) * 1000.0 / double(Span));
}

void TSyncProgressHelper::NoteSample(int64_t Now, int64_t Done) {
  // A retry starts again from the beginning, and an update by blocks goes
  // back to the blocks that differ: what came before says nothing of the rate.
  if (Done < LastDone) Samples.clear();
  if (Samples.empty() || Now - Samples.back().Tick >= RateSampleEveryMs) {
    Samples.push_back({Now, Done});
  }
  while (Samples.size() > 1 && Now - Samples[1].Tick >= RateWindowMs) Samples.pop_front();
}

void TSyncProgressHelper::OnProgress(int64_t Done, int64_t Total) {
  if (Total <= 0) return;
  const int64_t Now = Clock();
  NoteSample(Now, Done);
  LastDone = Done;
  LastTotal = Total;
  Shown = false;
  if (Redrawn) {
    if (!Drawn || Now - LastDrawTick >= RedrawEveryMs) Redraw(Now);
    return;
  }
  if (Now < NextPlainTick) return;
  // One line per period, also after a piece that took several.
  NextPlainTick += ((Now - NextPlainTick) / PlainLineEveryMs + 1) * PlainLineEveryMs;
  Write(poPlainLine, StatusText(Done, Total, Rate(Now, Done)));
}

void TSyncProgressHelper::Redraw(int64_t Now) {
  std::string Text = ProgressText(LastDone, LastTotal, Rate(Now, LastDone));
  // Covers all of the line before, which its rate may have made longer.
  if (Text.size() < LastWidth) Text.append(LastWidth - Text.size(), ' ');
  LastWidth = Text.size();
  Write(poRedraw, Text);
  Drawn = true;
  Shown = true;
  LastDrawTick = Now;
}

void TSyncProgressHelper::Finish() {
  if (!Redrawn) return;
  if (LastTotal > 0 && !Shown) Redraw(Clock());
  if (!Drawn) return;
  Write(poEndLine, std::string());
  Drawn = false;
  Shown = true;
}

}  // namespace pondix
