// Tests that need names compared one way: exactly, as on most Linux file
// systems, or folded, as where the disk folds letter case.
#pragma once

#include "fs/scanner.h"

namespace pondix {

// Sets how names compare for the life of the object, then puts back what was.
class TNameCaseFor {
 public:
  explicit TNameCaseFor(bool Fold) : Was(NamesFoldCase()) { SetNamesFoldCase(Fold); }
  ~TNameCaseFor() { SetNamesFoldCase(Was); }
  TNameCaseFor(const TNameCaseFor&) = delete;
  TNameCaseFor& operator=(const TNameCaseFor&) = delete;

 private:
  const bool Was;
};

}  // namespace pondix
