// The per-test payload that the harness answers with, and its reader.
#pragma once

#include <string>
#include <string_view>

#include "runner/error.h"

namespace vellorand {

// One test's outcome as the harness reports it.
struct MarshaledTestResult {
  bool passed = false;
  std::string output;
};

// Reads a payload: exactly one JSON value, either an object with the members
// "passed" (boolean) and "output" (string) in any order, other members
// skipped, or the array [passed, output]. Strings must not hold the escape of
// a lone surrogate. The input is UTF-8 text (a Python str's encoding).
//
// An error's message names the first problem and where the reader found it:
// "missing field `output` at line 1 column 16". Lines count from 1; the
// column counts bytes from the start of the line.
Result<MarshaledTestResult> parse_payload(std::string_view json);

}  // namespace vellorand
