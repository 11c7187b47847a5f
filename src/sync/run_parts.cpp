#include "sync/run_parts.h"

#include "core/captions.h"
#include "platform/clock.h"

namespace pondix {

void ReportSkipped(const std::string& Name, const std::string& Why) {
  WriteLine(FormatCaption(CaptionError, {Name + ": " + Why}), clLightRed, lkError);
}

void PauseBeforeAttempt(int Attempt) { platform::SleepMs(uint32_t(100 * Attempt)); }

}  // namespace pondix
