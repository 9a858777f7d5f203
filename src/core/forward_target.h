// One mapping of the target table and its text forms (one line of the mappings file).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace velanx::core {

struct ForwardTarget {
  std::string Domain;  // valid UTF-8, never empty, no white space
  int64_t Port = 0;    // stored as given: no range check

  friend bool operator==(const ForwardTarget&, const ForwardTarget&) = default;
};

using TargetList = std::vector<ForwardTarget>;

// "<Domain> <Port>"
std::string PrintForwardTarget(const ForwardTarget& target);

// The entries' lines joined by "\n", no newline after the last; empty for an empty list.
std::string WriteTargetList(const TargetList& targets);

// Scans "<domain> <port>" into target (which may be partly filled on failure).
Status ParseForwardTarget(std::string_view text, ForwardTarget& target);

// Splits data into lines, trims each, skips blank ones, scans the rest and appends the good ones.
// A line that does not scan is logged (the scanner's error text alone) and skipped.
void ParseTargetList(std::string_view data, TargetList& targets);

}  // namespace velanx::core
