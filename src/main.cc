// vellorand: collects, lists and runs Python test suites.
#include <string>
#include <vector>

#include "dispatch.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return vellorand::run_main(args);
}
