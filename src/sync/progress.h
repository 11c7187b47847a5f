// The progress line of a large download.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace pondix {

// The progress line of one large download.
class TSyncProgressHelper {
 public:
  explicit TSyncProgressHelper(std::string FileName) : FileName(std::move(FileName)) {}
  void OnProgress(int64_t Done, int64_t Total);
  // The text written for Done of Total (after its leading carriage return).
  std::string ProgressText(int64_t Done, int64_t Total) const;

  const std::string FileName;
};

}  // namespace pondix
