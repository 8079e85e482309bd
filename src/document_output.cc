#include "document_output.h"

#include <fcntl.h>
#include <unistd.h>

#include "runner/stowed_descriptor.h"

namespace vellorand {
namespace {

// Points descriptor 1 at /dev/null; false when that cannot be opened.
bool discard_standard_output() {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return false;
  const bool done = ::dup2(null, STDOUT_FILENO) >= 0;
  ::close(null);
  return done;
}

}  // namespace

int set_aside_standard_output() {
  // Where test code that closes and opens descriptors does not reach it.
  const int document = duplicate_out_of_reach(STDOUT_FILENO);
  if (document < 0) return STDOUT_FILENO;
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) >= 0 || discard_standard_output()) {
    return document;
  }
  ::close(document);
  return STDOUT_FILENO;
}

}  // namespace vellorand
