// vellorand: collects, lists and runs Python test suites.
#include <unistd.h>

#include <string>
#include <vector>

#include "dispatch.h"
#include "runner/fd_writer.h"
#include "runner/os_error.h"
#include "standard_descriptors.h"

int main(int argc, char** argv) {
  // Nothing may be written where a standard stream is closed: the number
  // would belong to whatever file is opened next. Without /dev/null there
  // is no sound place for the output, so the command does not start (the
  // error line reaches standard error only when that is open: nothing has
  // opened a file yet).
  if (const int error = vellorand::fill_closed_standard_descriptors()) {
    (void)vellorand::write_all(
        STDERR_FILENO,
        "Error: cannot put /dev/null on a closed standard stream: " +
            vellorand::os_error_text(error) + "\n");
    return 1;
  }
  std::vector<std::string> args(argv, argv + argc);
  return vellorand::run_main(args);
}
