#pragma once
// An optional operation of a source (see `capability` in message.h): a source whose data ends at
// a known moment, such as a phone backup, says when. Messages after that moment are not known
// yet, so the archive's watermark for the source moves no further than it.
#include <optional>

namespace kelvory {

class HasCoverage {
 public:
  virtual ~HasCoverage() = default;
  // Unix time up to which the source's data is complete; nullopt when it is live.
  virtual std::optional<double> covered_until() const = 0;
};

}  // namespace kelvory
