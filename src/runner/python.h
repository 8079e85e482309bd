// The seam to the embedded interpreter: owned references, the interpreter
// lock, harness entries and the conversions of values in both directions.
//
// Every call from the driver into the harness is one entry:
//
//   Result<bool> r = py::run_entry([&](py::Entry& e) -> Result<bool> {
//     auto res = e.call(harness::kShouldIgnoreCollect, py::strict_path(p), ...);
//     if (!res) return std::move(res).error();
//     return py::to_flag(res->get());
//   });
//
// The lock is held for the whole body and released on every way out, as is
// every Ref made inside it. Refs must not outlive the entry that made them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "runner/error.h"
#include "runner/harness_entries.h"
#include "runner/types.h"

namespace vellorand::py {

// A strong reference, released when the handle dies. Move-only.
class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (may be null after a failed call).
  static Ref steal(PyObject* obj) { return Ref(obj); }
  // Adds a reference to a borrowed object.
  static Ref borrow(PyObject* obj) {
    Py_XINCREF(obj);
    return Ref(obj);
  }
  ~Ref() { Py_XDECREF(obj_); }
  Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(obj_);
      obj_ = std::exchange(other.obj_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;

  PyObject* get() const { return obj_; }
  PyObject* release() { return std::exchange(obj_, nullptr); }
  explicit operator bool() const { return obj_ != nullptr; }

 private:
  explicit Ref(PyObject* obj) : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

// Starts the interpreter once per process (no signal handlers of its own;
// SIGPIPE and SIGXFSZ ignored, as any interpreter ignores them; lock given
// up at once); safe to call from any thread, and from any number at once.
void ensure_interpreter();

// Holds the interpreter lock for the calling thread for its lifetime.
class Gil {
 public:
  Gil();
  ~Gil();
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;

 private:
  PyGILState_STATE state_;
};

// Releases the interpreter lock for its lifetime (for a thread that holds it).
class GilRelease {
 public:
  GilRelease() : save_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(save_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* save_;
};

// Pauses the interpreter's cyclic collector for its lifetime, around driver
// work that makes or reads many objects and runs no Python code: the
// collector would walk everything the run keeps alive, again and again,
// meanwhile. It resumes as it was. Needs the interpreter lock.
class CollectorPause {
 public:
  CollectorPause() : was_enabled_(PyGC_Disable() == 1) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_;
};

// The pending exception as an error value: "QualifiedName: text", with the
// exception's traceback as its backtrace. A failure without an exception
// becomes a SystemError. Clears the exception.
Error fetch_error();

// Clears a pending exception of the kind that a failed lookup raises
// (Exception and its subclasses); one that is no Exception (an interrupt,
// an exit) stays pending for the caller. True when none is left pending.
bool clear_failure();

// The text of a str object, with characters that UTF-8 cannot encode (lone
// surrogates) shown as U+FFFD. Leaves no exception pending.
std::string lossy_text(PyObject* str);

// The error texts of refused conversions: "'int' object cannot be converted
// to 'PyBool'" and the like.
std::string conversion_text(PyObject* obj, std::string_view target);

template <std::size_t Arity>
class Looked;

// One harness entry, valid only inside run_entry's body.
class Entry {
 public:
  // Calls one of the driver's harness functions with its positional
  // arguments, as many as it takes.
  template <std::size_t Arity, class... Refs>
  Result<Ref> call(const harness::Function<Arity>& function, Refs&&... values);
  // Calls a function of the module `vellorand` (imported by name).
  template <std::size_t Arity, class... Refs>
  Result<Ref> call_vellorand(const harness::Function<Arity>& function,
                             Refs&&... values);
  // Looks one of them up, for several calls in this entry.
  template <std::size_t Arity>
  Result<Looked<Arity>> lookup(const harness::Function<Arity>& function);

  // Calls an object already looked up. A null argument (a failed
  // conversion) fails the call with the pending error.
  static Result<Ref> call_object(PyObject* callable, std::vector<Ref> args);

 private:
  friend Status begin_entry(Entry&);
  // The same by name: private, so that the declared functions above are
  // the only way into the harness.
  Result<Ref> call(const char* function, std::vector<Ref> args);
  Result<Ref> call_vellorand(const char* function, std::vector<Ref> args);
  Result<Ref> lookup(const char* function);

  PyObject* module_ = nullptr;  // borrowed: the harness module lives forever
};

// Makes the harness module ready (compiled and executed once per process) and
// starts fresh per-entry state. Called by run_entry with the lock held.
Status begin_entry(Entry& entry);
// Flushes the interpreter's sys.stdout and sys.stderr; errors are dropped.
void flush_streams();

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};

// Runs `body(Entry&)` as one harness entry; body returns a Result<T>.
template <class F>
auto run_entry(F&& body) -> std::invoke_result_t<F, Entry&> {
  using R = std::invoke_result_t<F, Entry&>;
  static_assert(is_result<R>::value, "an entry body returns a Result");
  Gil gil;
  Entry entry;
  R result = [&]() -> R {
    Status ready = begin_entry(entry);
    if (!ready) return std::move(ready).error();
    return body(entry);
  }();
  flush_streams();
  return result;
}

// Builds a vector<Ref> from Ref temporaries (initializer lists cannot move).
template <class... Refs>
std::vector<Ref> args(Refs&&... refs) {
  std::vector<Ref> out;
  out.reserve(sizeof...(refs));
  (out.push_back(std::forward<Refs>(refs)), ...);
  return out;
}

// A harness function looked up once, called with as many arguments as it
// takes.
template <std::size_t Arity>
class Looked {
 public:
  explicit Looked(Ref function) : function_(std::move(function)) {}

  template <class... Refs>
  Result<Ref> operator()(Refs&&... values) const {
    static_assert(sizeof...(Refs) == Arity,
                  "a harness function takes the arguments its arity says");
    return Entry::call_object(function_.get(),
                              args(std::forward<Refs>(values)...));
  }

 private:
  Ref function_;
};

template <std::size_t Arity, class... Refs>
Result<Ref> Entry::call(const harness::Function<Arity>& function,
                        Refs&&... values) {
  static_assert(sizeof...(Refs) == Arity,
                "a harness function takes the arguments its arity says");
  return call(function.name, args(std::forward<Refs>(values)...));
}

template <std::size_t Arity, class... Refs>
Result<Ref> Entry::call_vellorand(const harness::Function<Arity>& function,
                                  Refs&&... values) {
  static_assert(sizeof...(Refs) == Arity,
                "a harness function takes the arguments its arity says");
  return call_vellorand(function.name, args(std::forward<Refs>(values)...));
}

template <std::size_t Arity>
Result<Looked<Arity>> Entry::lookup(const harness::Function<Arity>& function) {
  Result<Ref> found = lookup(function.name);
  if (!found) return std::move(found).error();
  return Looked<Arity>(std::move(*found));
}

// Values to the interpreter. Each returns a new object, or null with an
// exception pending.
Ref text(std::string_view value);
Ref strict_path(const Path& path);  // the path's bytes must be UTF-8
Ref lossy_path(const Path& path);   // invalid sequences become U+FFFD
Ref flag(bool value);
Ref count(std::uint64_t value);
Ref none();
Ref optional_text(const std::optional<std::string>& value);
Ref optional_count(const std::optional<std::uint64_t>& value);
Ref text_list(const std::vector<std::string>& values);

// Values from the interpreter. Refusals carry the conversion texts above.
Result<bool> to_flag(PyObject* obj);
Result<std::string> to_text(PyObject* obj);
Result<std::vector<std::string>> to_text_list(PyObject* obj);
// A list (or subclass) of dicts (or subclasses). `prefix` goes before the
// conversion text: list_prefix for the whole, item_prefix for an element.
Result<std::vector<Ref>> to_dict_list(PyObject* obj,
                                      std::string_view list_prefix,
                                      std::string_view item_prefix);

// How many times this process compiled the harness text (for tests).
int harness_compile_count();

}  // namespace vellorand::py
