#include "sync/run_parts.h"

#include "core/captions.h"

namespace pondix {

void ReportSkipped(const std::string& Name, const std::string& Why) {
  WriteLine(FormatCaption(CaptionError, {Name + ": " + Why}), clLightRed);
}

}  // namespace pondix
