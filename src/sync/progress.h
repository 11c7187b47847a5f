// The progress line of a large download.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

namespace pondix {

// The progress of one large download, with its rate and the time left once
// they can be told. On a terminal its line is redrawn in place, at most
// once every RedrawEveryMs; elsewhere (a file, a pipe, the journal), where
// a redrawn line would pile up, a plain line every PlainLineEveryMs. Used on
// the download's thread only.
class TSyncProgressHelper {
 public:
  static constexpr int64_t RedrawEveryMs = 100;
  static constexpr int64_t PlainLineEveryMs = 10000;
  // The rate is measured over about this much of the latest progress, so
  // that the time left follows a link that speeds up or slows down.
  static constexpr int64_t RateWindowMs = 5000;
  // Nothing is told of a rate measured over less than this.
  static constexpr int64_t RateMinSpanMs = 500;

  // Monotonic milliseconds.
  using TClock = std::function<int64_t()>;
  enum TOutput {
    poRedraw,     // Text over the line before: a carriage return first, no line end
    poEndLine,    // the line end after the last redrawn line (Text empty)
    poPlainLine,  // Text as a line of its own
  };
  using TWrite = std::function<void(TOutput Kind, const std::string& Text)>;

  // Without Clock, the system's tick; without Write, the console.
  TSyncProgressHelper(std::string FileName, bool Redrawn, TClock Clock = {}, TWrite Write = {});

  // Done of Total bytes are in.
  void OnProgress(int64_t Done, int64_t Total);
  // The download has ended, in whichever way: a redrawn line shows the last
  // progress and gets its line end, so that later output starts below it.
  void Finish();

  // The redrawn line for Done of Total (after its leading carriage return),
  // with the rate in bytes per second when it is known.
  std::string ProgressText(int64_t Done, int64_t Total,
                           std::optional<int64_t> BytesPerSecond = {}) const;
  // The plain line for Done of Total.
  std::string StatusText(int64_t Done, int64_t Total,
                         std::optional<int64_t> BytesPerSecond = {}) const;

  const std::string FileName;

 private:
  struct TSample {
    int64_t Tick;
    int64_t Done;
  };
  // The rate over the samples kept, in bytes per second, once it is known.
  std::optional<int64_t> Rate(int64_t Now, int64_t Done) const;
  void NoteSample(int64_t Now, int64_t Done);
  void Redraw(int64_t Now);

  const bool Redrawn;
  const TClock Clock;
  const TWrite Write;
  const int64_t StartTick;
  std::deque<TSample> Samples;  // oldest first, a few a second
  int64_t LastDone = -1;
  int64_t LastTotal = 0;
  bool Shown = false;        // the latest progress has been drawn
  int64_t LastDrawTick = 0;  // when a line was last drawn (Drawn)
  bool Drawn = false;
  size_t LastWidth = 0;  // bytes of the line drawn last
  int64_t NextPlainTick;
};

// "1:05" or "2:03:04": whole seconds as minutes or hours.
std::string TimeLeftText(int64_t Seconds);

}  // namespace pondix
