// The parsed command line and the parser that fills it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runner/types.h"
#include "styled.h"

namespace vellorand::cli {

// The values given after the subcommand `list`.
struct List {
  std::string path = ".";
  std::optional<std::string> keyword;
  std::optional<std::string> markexpr;
  bool markers = false;
  bool fixtures = false;
  bool fixtures_per_test = false;
  bool json = false;
  std::vector<std::string> ignore;
  std::vector<std::string> ignore_glob;
};

using Commands = std::variant<List>;

struct Cli {
  std::optional<Commands> command;
  std::string path = ".";
  std::optional<std::string> keyword;
  std::optional<std::string> markexpr;
  std::optional<std::uint64_t> jobs;
  bool exitfirst = false;
  std::optional<std::uint64_t> maxfail;
  bool strict = false;
  bool strict_markers = false;
  bool strict_config = false;
  std::optional<CaptureMode> capture;
  bool capture_no = false;
  bool collect_only = false;
  bool markers = false;
  bool fixtures = false;
  bool fixtures_per_test = false;
  bool json = false;
  std::vector<std::string> ignore;
  std::vector<std::string> ignore_glob;
  std::uint8_t quiet = 0;
  std::uint8_t verbose = 0;
};

// A parse that ends the process: a help screen or the version line on
// standard output with status 0, or a usage error on standard error with
// status 2.
struct Exit {
  int status = 0;
  bool to_stderr = false;
  Styled message;  // ends with a newline
};

using ParseOutcome = std::variant<Cli, Exit>;

// Parses the process's arguments; the first is the program's path.
ParseOutcome parse(const std::vector<std::string>& args);

// The name shown in usage lines: the last component of the program's path
// when it is UTF-8 text, otherwise "vellorand".
std::string program_name(const std::vector<std::string>& args);

}  // namespace vellorand::cli
