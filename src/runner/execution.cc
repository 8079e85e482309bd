#include "runner/execution.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "runner/admission.h"
#include "runner/dictionaries.h"
#include "runner/discovery.h"
#include "runner/fd_writer.h"
#include "runner/plugin.h"
#include "runner/python.h"
#include "runner/signals.h"
#include "runner/thread_pool.h"

namespace vellorand {
namespace {

constexpr std::string_view kBadPayload =
    "Failed to parse Python test result payload: ";
constexpr std::string_view kBadHookList =
    "Collection hook returned invalid result list: ";
constexpr std::string_view kBadHookItem =
    "Collection hook returned invalid test item: ";

// Imports every distinct test file once, in the order its first test has in
// the item list, all in one entry.
Status load_test_files(const std::vector<TestItem>& items) {
  return py::run_entry([&](py::Entry& entry) -> Status {
    auto load_module = entry.lookup(harness::kLoadModule);
    if (!load_module) return std::move(load_module).error();
    std::unordered_set<std::string> loaded;
    const SharedPath* previous = nullptr;
    for (const TestItem& item : items) {
      // The tests of one file come together and share its path.
      if (previous && item.file.shares_with(*previous)) continue;
      previous = &item.file;
      py::Ref path = py::lossy_path(item.file);
      if (!path) return py::fetch_error();
      Result<std::string> text = py::to_text(path.get());
      if (!text) return std::move(text).error();
      if (!loaded.insert(std::move(*text)).second) continue;
      Result<py::Ref> done = (*load_module)(std::move(path));
      if (!done) return std::move(done).error();
    }
    return ok_status();
  });
}

Status begin_session(const Path& path, const RunConfig& config) {
  return py::run_entry([&](py::Entry& entry) -> Status {
    Result<py::Ref> done =
        entry.call(harness::kBeginTestSession, py::strict_path(path),
                   py::config_dict(config));
    if (!done) return std::move(done).error();
    return ok_status();
  });
}

// Reads the item dictionaries of a collection-hook answer back into records.
// The answer is let go first, and each dictionary once read: a run's item
// list does not stand twice, as dictionaries and as records, while it
// crosses back. The records' paths are shared through `paths`.
Result<std::vector<TestItem>> read_items(py::Ref answer,
                                         py::FilePaths& paths) {
  Result<std::vector<py::Ref>> dicts =
      py::to_dict_list(answer.get(), kBadHookList, kBadHookItem);
  if (!dicts) return std::move(dicts).error();
  answer = py::Ref();
  std::vector<TestItem> items;
  items.reserve(dicts->size());
  for (py::Ref& dict : *dicts) {
    Result<TestItem> item = py::to_item(dict.get(), paths);
    if (!item) return std::move(item).error();
    items.push_back(std::move(*item));
    dict = py::Ref();
  }
  return items;
}

// How many items cross to the harness at once when no collection hook sees
// the list: the dictionaries that carry them, a few hundred bytes each, are
// then never all alive together.
constexpr std::size_t kItemsPerPart = 512;

// The items, part by part, noted in the harness and read back in the
// places of the items sent. `layouts` is the harness's table of file
// layouts, shared by the parts as by one call.
Result<std::vector<TestItem>> note_in_parts(py::Entry& entry,
                                            PyObject* layouts,
                                            std::vector<TestItem> items) {
  auto note = entry.lookup(harness::kNoteCollectedPart);
  if (!note) return std::move(note).error();
  py::FilePaths paths;
  for (std::size_t first = 0; first < items.size(); first += kItemsPerPart) {
    const std::size_t count = std::min(kItemsPerPart, items.size() - first);
    py::Ref sent;
    {
      py::CollectorPause paused;
      sent = py::item_dicts(std::span(items).subspan(first, count));
    }
    Result<py::Ref> answer =
        (*note)(std::move(sent), py::Ref::borrow(layouts));
    if (!answer) return std::move(answer).error();
    Result<std::vector<TestItem>> part = read_items(std::move(*answer), paths);
    if (!part) return std::move(part).error();
    if (part->size() != count) {
      return Error(std::string(kBadHookList) + std::to_string(part->size()) +
                   " items for " + std::to_string(count));
    }
    std::move(part->begin(), part->end(), items.begin() + first);
  }
  return items;
}

// Sends the items through the collection hooks and reads back the items
// that are to run: the whole list when a hook sees it, which drops the
// discovered list whatever happens, else part by part.
Result<std::vector<TestItem>> apply_collection_hooks(
    std::vector<TestItem> discovered) {
  return py::run_entry([&](py::Entry& entry) -> Result<std::vector<TestItem>> {
    Result<py::Ref> layouts = entry.call(harness::kCollectionInParts);
    if (!layouts) return std::move(layouts).error();
    if (layouts->get() != Py_None) {
      return note_in_parts(entry, layouts->get(), std::move(discovered));
    }
    py::Ref sent;
    {
      py::CollectorPause paused;
      sent = py::item_dicts(discovered);
      discovered = {};
    }
    Result<py::Ref> answer =
        entry.call(harness::kApplyCollectionHooks, std::move(sent));
    if (!answer) return std::move(answer).error();
    py::FilePaths paths;
    return read_items(std::move(*answer), paths);
  });
}

Status finish_session(const TestSummary& summary, const RunConfig& config) {
  return py::run_entry([&](py::Entry& entry) -> Status {
    auto finish = entry.lookup(harness::kFinishTestSession);
    if (!finish) return std::move(finish).error();
    Result<py::Ref> done =
        (*finish)(py::summary_dict(summary), py::config_dict(config));
    if (!done) return std::move(done).error();
    return ok_status();
  });
}

// The shortest stretch over which takes of the interpreter lock tell how
// much of it the tests under way use (see Admission): long enough that a
// test computing in short spells between waits is seen at work, and short
// beside any wait worth joining.
constexpr auto kAdmissionPatience = std::chrono::milliseconds(1);

// How often the main thread of a parallel run looks for signals whose
// Python handlers are to run.
constexpr auto kSignalInterval = std::chrono::milliseconds(50);

// Runs the Python handlers of the signals that arrived, for the main thread
// of a parallel run. Once a handler has raised, the run stops and waits for
// the tests under way, which may take long: that is told on standard error,
// and a second interrupt ends the process at once. So does one that comes
// before the handler of the first has run (see InterruptCount).
class SignalWatch {
 public:
  SignalWatch(InterruptCount& interrupts,
              const std::atomic<std::size_t>& under_way)
      : interrupts_(interrupts), under_way_(under_way) {}

  Status operator()() {
    Status handled = interrupts_.run_pending_handlers();
    if (!handled && !stopping_) {
      stopping_ = true;
      restore_default_interrupt();
      tell_of_wait(under_way_.load());
    }
    return handled;
  }

 private:
  static void tell_of_wait(std::size_t tests) {
    if (tests == 0) return;
    (void)write_all(STDERR_FILENO,
                    "Stopping: waiting for " + std::to_string(tests) +
                        (tests == 1 ? " test" : " tests") +
                        " under way to end (interrupt again to stop at "
                        "once)\n");
  }

  InterruptCount& interrupts_;
  const std::atomic<std::size_t>& under_way_;
  bool stopping_ = false;
};

// What one worker of a parallel run holds: its slot in the admission and,
// while a test runs, the interpreter lock with a thread state of its own
// for that test. Each test gets a fresh thread state, as if it were the
// worker's first: thread-local values, context variables (the decimal
// context among them) and the thread's event loop do not pass from one
// test to the next, whichever worker runs what. The lock is taken after
// waiting in line, so that at most one worker waits on it at a time
// (besides those coming back from a blocking call): every thread waiting
// on the lock asks the interpreter to switch at each of its intervals.
class WorkerTurn {
 public:
  WorkerTurn(Admission& admission, std::size_t slot, std::mutex& line,
             bool lock_for_test)
      : admission_(admission),
        slot_(slot),
        line_(line),
        lock_for_test_(lock_for_test) {}
  ~WorkerTurn() {
    gil_.reset();
    admission_.finish(slot_);
  }
  WorkerTurn(const WorkerTurn&) = delete;
  WorkerTurn& operator=(const WorkerTurn&) = delete;

  void before_task() {
    // Ends the previous test's scope, which discards its thread state and
    // lets the lock go while the worker waits for its turn.
    gil_.reset();
    // Sent away from the line, the worker finds no test left to take.
    if (!admission_.try_start(slot_) && !admission_.wait_to_start(slot_)) {
      return;
    }
    if (lock_for_test_) {
      std::lock_guard turn(line_);
      gil_.emplace();
    }
    admission_.entered(slot_);
  }

 private:
  Admission& admission_;
  const std::size_t slot_;
  std::mutex& line_;
  const bool lock_for_test_;
  std::optional<py::Gil> gil_;
};

// The configuration dictionaries of the per-test calls of one run. Each call
// gets a dictionary of its own, since a test can reach it through the
// frames of the harness and change it: a copy of one prepared in the first
// test's entry, with copies of its lists. The prepared one is let go with
// the interpreter lock taken for it.
class ConfigArgument {
 public:
  explicit ConfigArgument(const RunConfig& config) : config_(config) {}
  ~ConfigArgument() {
    if (!prepared_) return;
    py::Gil gil;
    prepared_ = py::Ref();
  }
  ConfigArgument(const ConfigArgument&) = delete;
  ConfigArgument& operator=(const ConfigArgument&) = delete;

  // A new dictionary, or null with the error set. Needs the lock.
  py::Ref make() {
    if (!prepared_) {
      py::Ref made = py::config_dict(config_);
      if (!made) return made;
      // Building it may have let another worker prepare one meanwhile.
      if (!prepared_) prepared_ = std::move(made);
    }
    return copy_with_fresh_lists(prepared_.get());
  }

 private:
  static py::Ref copy_with_fresh_lists(PyObject* prepared) {
    py::Ref copy = py::Ref::steal(PyDict_Copy(prepared));
    if (!copy) return copy;
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // Replacing the value of a key that is there already leaves the
    // iteration intact.
    while (PyDict_Next(copy.get(), &position, &key, &value)) {
      if (!PyList_CheckExact(value)) continue;
      py::Ref list = py::Ref::steal(PyList_GetSlice(value, 0, PY_SSIZE_T_MAX));
      if (!list || PyDict_SetItem(copy.get(), key, list.get()) != 0) {
        return py::Ref();
      }
    }
    return copy;
  }

  const RunConfig& config_;
  py::Ref prepared_;
};

// What a runner no longer needs of an item once its test has run and the
// plugins have heard of it: its result holds copies of what it keeps.
void let_go(TestItem& item) { item = TestItem(); }

bool stop_rule_met(const RunConfig& config, std::uint64_t failures) {
  return (config.exitfirst && failures != 0) ||
         (config.maxfail && failures >= *config.maxfail);
}

// Tells the plugins that `item` starts. A worker that took the interpreter
// lock before its test lets it go for the call when a plugin has been
// registered since its run began, so the registry's mutex is never awaited
// with the lock held.
void announce_test(const TestItem& item, bool holding_lock) {
  if (holding_lock && plugins_registered()) {
    py::GilRelease released;
    plugins_before_test(item);
    return;
  }
  plugins_before_test(item);
}

Result<TestResult> run_item(const TestItem& item, const TestItem* next,
                            ConfigArgument& config, bool holding_lock) {
  announce_test(item, holding_lock);
  Result<MarshaledTestResult> outcome = py::run_entry(
      [&](py::Entry& entry) -> Result<MarshaledTestResult> {
        Result<py::Ref> payload = entry.call(
            harness::kRunTestMarshaled, py::strict_path(item.file),
            py::text(item.full_name), config.make(),
            next ? py::text(next->full_name) : py::none());
        if (!payload) return std::move(payload).error();
        Result<std::string> text = py::to_text(payload->get());
        if (!text) return std::move(text).error();
        Result<MarshaledTestResult> read = parse_payload(*text);
        if (!read) return std::move(read).error().prefixed(kBadPayload);
        return read;
      });
  if (!outcome) return std::move(outcome).error();

  TestResult result;
  result.file = item.file;
  result.full_name = item.full_name;
  result.passed = outcome->passed;
  result.output = std::move(outcome->output);
  result.marks = item.marks;
  return result;
}

}  // namespace

Result<TestResult> run_test_item(const TestItem& item, const TestItem* next,
                                 const RunConfig& config) {
  ConfigArgument argument(config);
  return run_item(item, next, argument, false);
}

Result<std::vector<TestResult>> run_tests_sequential(
    std::vector<TestItem> items, const RunConfig& config) {
  std::vector<TestResult> results;
  results.reserve(items.size());
  std::uint64_t failures = 0;
  ConfigArgument argument(config);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const TestItem* next = i + 1 < items.size() ? &items[i + 1] : nullptr;
    Result<TestResult> result = run_item(items[i], next, argument, false);
    if (!result) return std::move(result).error();
    plugins_after_test(items[i], *result);
    let_go(items[i]);
    if (!result->passed) ++failures;
    results.push_back(std::move(*result));
    // Looked at only after a test has run, so at least one always runs.
    if (stop_rule_met(config, failures)) break;
  }
  return results;
}

Result<std::vector<TestResult>> run_tests_parallel(
    std::vector<TestItem> items, const RunConfig& config) {
  const PluginList plugins = plugins_snapshot();
  // All workers share one interpreter lock. Each worker takes it, in line,
  // before its test and keeps it through the test's entry; the interpreter
  // still passes it on at its switch interval and whenever a test blocks
  // (sleep, I/O), which is where parallel runs gain. With native plugins
  // present the entry takes the lock itself, as their call points must
  // never be reached with it held; a plugin registered during the run is
  // told of each later test with the lock let go for that call.
  const bool lock_for_test = plugins.empty();
  const std::size_t workers = worker_count(config.jobs);
  Admission admission(workers, kAdmissionPatience);
  std::atomic<std::size_t> slots{0};
  std::atomic<std::size_t> under_way{0};
  std::mutex lock_line;
  ConfigArgument argument(config);
  InterruptCount interrupts;
  return parallel_map<TestResult>(
      items.size(), workers,
      [&](std::size_t i) -> Result<TestResult> {
        // The last test is taken: the workers still waiting for a turn need
        // none, and leave without one.
        if (i + 1 == items.size()) admission.close();
        under_way.fetch_add(1, std::memory_order_relaxed);
        Result<TestResult> result =
            run_item(items[i], nullptr, argument, lock_for_test);
        under_way.fetch_sub(1, std::memory_order_relaxed);
        if (result) plugins_after_test(plugins, items[i], *result);
        let_go(items[i]);
        return result;
      },
      [&] {
        return std::make_unique<WorkerTurn>(admission, slots++, lock_line,
                                            lock_for_test);
      },
      // The interpreter runs the handlers that Python code installed for a
      // signal (an interrupt, a termination request) on this thread only; a
      // handler that raises ends the run as it would a sequential one.
      PoolWatch<Status>{kSignalInterval, SignalWatch(interrupts, under_way)});
}

Result<TestSummary> run_tests(const Path& path, RunConfig config) {
  plugins_configure(config);

  Result<std::vector<TestItem>> discovered = discover_tests(path, config);
  if (!discovered) return std::move(discovered).error();
  if (Status loaded = load_test_files(*discovered); !loaded) {
    return std::move(loaded).error();
  }
  if (Status begun = begin_session(path, config); !begun) {
    return std::move(begun).error();
  }
  Result<std::vector<TestItem>> items =
      apply_collection_hooks(std::move(*discovered));
  if (!items) return std::move(items).error();

  TestSummary summary;
  // Nothing left to run: the session stays open and no end hooks fire.
  if (items->empty()) return summary;

  const bool parallel = !config.exitfirst && !config.maxfail && config.jobs >= 2;
  Result<std::vector<TestResult>> results =
      parallel ? run_tests_parallel(std::move(*items), config)
               : run_tests_sequential(std::move(*items), config);
  if (!results) return std::move(results).error();

  summary.results = std::move(*results);
  for (const TestResult& result : summary.results) {
    if (result.passed) ++summary.passed;
  }
  summary.failed = summary.results.size() - summary.passed;

  if (Status finished = finish_session(summary, config); !finished) {
    return std::move(finished).error();
  }
  return summary;
}

}  // namespace vellorand
