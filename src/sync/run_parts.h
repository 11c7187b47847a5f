// What the files of a sync run share. For src/sync alone.
#pragma once

#include <string>

namespace pondix {

// The red line for a name passed over while the run goes on.
void ReportSkipped(const std::string& Name, const std::string& Why);

}  // namespace pondix
