#include "sync/progress.h"

#include "core/captions.h"

namespace pondix {

namespace {

constexpr int ProgressCells = 20;
constexpr size_t ProgressLineBytes = 78;

}  // namespace

std::string TSyncProgressHelper::ProgressText(int64_t Done, int64_t Total) const {
  if (Total <= 0) return std::string();
  const int64_t Percent = Done * 100 / Total;
  const int64_t Filled = Done * ProgressCells / Total;
  std::string Bar;
  for (int i = 1; i <= ProgressCells; ++i) Bar += i <= Filled ? '#' : '.';
  std::string Text = FormatCaption(CaptionDownloadProgress, {FileName, Bar, Percent, '%'});
  if (Text.size() < ProgressLineBytes) Text.append(ProgressLineBytes - Text.size(), ' ');
  return Text;
}

void TSyncProgressHelper::OnProgress(int64_t Done, int64_t Total) {
  if (Total <= 0) return;
  std::string Line = "\r";
  Line += ProgressText(Done, Total);
  WriteRaw(Line, false);
}

}  // namespace pondix
