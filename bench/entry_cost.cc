// Measures the cost of one harness entry: the lock taken, the harness made
// ready, the per-entry state reset, a harness function called, streams
// flushed and the lock released. A perf program, not a test.
#include <chrono>
#include <cstdio>

#include "runner/harness_entries.h"
#include "runner/python.h"

using namespace vellorand;

int main() {
  constexpr int kEntries = 100000;
  auto entry = [] {
    return py::run_entry([](py::Entry& e) -> Status {
      Result<py::Ref> r = e.call(harness::kBeginEntry);
      if (!r) return std::move(r).error();
      return ok_status();
    });
  };
  if (Status first = entry(); !first) {
    std::fprintf(stderr, "entry failed: %s\n", first.error().message.c_str());
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kEntries; ++i) (void)entry();
  std::chrono::duration<double, std::micro> took =
      std::chrono::steady_clock::now() - start;
  std::printf("%d entries: %.2f us per entry\n", kEntries,
              took.count() / kEntries);
}
