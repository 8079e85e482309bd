#include "runner/python.h"

#include <atomic>
#include <csignal>
#include <mutex>
#include <string>

#include <marshal.h>

#include "runner/arena_cache.h"
#include "runner/backtrace.h"
#include "runner/harness_text.h"
#include "runner/native_module.h"
#include "runner/signals.h"
#include "runner/utf8.h"

namespace vellorand::py {
namespace {

std::atomic<int> g_compile_count{0};

// The harness module and its per-entry reset function. Both are made once
// per process, under the interpreter lock, and live until the process ends:
// the interpreter is never shut down, so the references are never dropped.
PyObject* g_harness = nullptr;
PyObject* g_begin_entry = nullptr;

// The __qualname__ of the object's type, or a stand-in when it cannot be
// read.
std::string type_name(PyObject* obj) {
  Ref name = Ref::steal(PyObject_GetAttrString(
      reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"));
  if (!name || !PyUnicode_Check(name.get())) {
    PyErr_Clear();
    return "<failed to extract type name>";
  }
  return lossy_text(name.get());
}

// Takes the pending exception, normalised; null when none is set.
Ref take_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return Ref::steal(PyErr_GetRaisedException());
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return Ref();
  PyErr_NormalizeException(&type, &value, &tb);
  if (value && tb) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return Ref::steal(value);
#endif
}

Error type_error(std::string text) { return Error("TypeError: " + text); }

// The harness code object: the one compiled at build time when this
// interpreter reads the same bytecode, otherwise compiled from the text.
Ref harness_code() {
  if (PyImport_GetMagicNumber() == harness::kHarnessMagic) {
    Ref code = Ref::steal(PyMarshal_ReadObjectFromString(
        reinterpret_cast<const char*>(harness::kHarnessCode),
        static_cast<Py_ssize_t>(harness::kHarnessCodeSize)));
    if (code && PyCode_Check(code.get())) return code;
    PyErr_Clear();
  }
  // The text handed to the compiler starts with one newline, as at build
  // time, so line numbers in tracebacks are the same either way.
  std::string source = "\n";
  source += harness::kHarnessText;
  return Ref::steal(Py_CompileStringExFlags(
      source.c_str(), "vellorand_helper.py", Py_file_input, nullptr, -1));
}

Status prepare_harness() {
  if (g_harness) return ok_status();
  Ref code = harness_code();
  if (!code) return fetch_error();
  g_compile_count.fetch_add(1, std::memory_order_relaxed);
  Ref module = Ref::steal(PyImport_ExecCodeModuleEx(
      "vellorand_helper", code.get(), "vellorand_helper.py"));
  if (!module) return fetch_error();
  Ref begin = Ref::steal(
      PyObject_GetAttrString(module.get(), harness::kBeginEntry.name));
  if (!begin) return fetch_error();
  g_harness = module.release();
  g_begin_entry = begin.release();
  return ok_status();
}

Result<Ref> call_with(PyObject* callable, std::vector<Ref>& args) {
  Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  if (!tuple) return fetch_error();
  for (size_t i = 0; i < args.size(); ++i) {
    if (!args[i]) return fetch_error();
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i),
                     args[i].release());
  }
  Ref result = Ref::steal(PyObject_Call(callable, tuple.get(), nullptr));
  if (!result) return fetch_error();
  return result;
}

// Initialises the interpreter as Py_InitializeEx(0) does (no signal
// handlers, no locale coercion, no argument parsing), but named after the
// interpreter the executable was built against. Left unnamed, it looks for
// "python3" on PATH to find its home, and takes the standard library of
// whichever interpreter comes first there, of another version or build
// than the library it runs on.
void start_interpreter() {
  PyPreConfig preconfig;
  PyPreConfig_InitPythonConfig(&preconfig);
  preconfig.parse_argv = 0;
  preconfig.coerce_c_locale = 0;
  preconfig.coerce_c_locale_warn = 0;
  preconfig.utf8_mode = 0;
  if (PyStatus status = Py_PreInitialize(&preconfig);
      PyStatus_Exception(status)) {
    Py_ExitStatusException(status);
  }
  // Before the interpreter allocates its first block.
  install_arena_cache();
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  // An interrupt from the terminal keeps its default effect on the process
  // and reaches Python code only through a handler that code installs. The
  // signals that an interpreter ignores at start are ignored by
  // ensure_interpreter.
  config.install_signal_handlers = 0;
  config.parse_argv = 0;
  config.configure_c_stdio = 0;
  PyStatus status = PyConfig_SetBytesString(&config, &config.program_name,
                                            VELLORAND_PYTHON_PROGRAM);
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) Py_ExitStatusException(status);
}

}  // namespace

void ensure_interpreter() {
  static std::once_flag started;
  std::call_once(started, [] {
    if (Py_IsInitialized()) return;
    // Read before the signal module can change it: an interrupt that the
    // process was started with ignored (nohup, a shell's trap) stays so.
    const bool interrupt_ignored = signal_ignored(SIGINT);
    ignore_write_signals();
    start_interpreter();
    // The signal module, once imported, installs its own interrupt handler
    // even so; import it now and put the default action back, so that test
    // code importing it later changes nothing. Its built-in part is the one
    // that installs the handler, and costs far less to import than the
    // module around it. An ignored interrupt it leaves alone, and then
    // there is nothing to put back.
    if (!interrupt_ignored) {
      Ref signal = Ref::steal(PyImport_ImportModule("_signal"));
      Ref reset = signal ? Ref::steal(PyObject_CallMethod(
                               signal.get(), "signal", "ii", SIGINT, SIG_DFL))
                         : Ref();
      if (!reset) PyErr_Clear();
    }
    install_native_module();
    // Every thread, this one included, takes the lock per entry.
    PyEval_SaveThread();
  });
}

Gil::Gil() {
  ensure_interpreter();
  state_ = PyGILState_Ensure();
}

Gil::~Gil() { PyGILState_Release(state_); }

Error fetch_error() {
  Ref exc = take_exception();
  if (!exc) {
    return Error("SystemError: attempted to fetch exception but none was set");
  }
  std::string text = type_name(exc.get()) + ": ";
  Ref str = Ref::steal(PyObject_Str(exc.get()));
  if (str) {
    text += lossy_text(str.get());
  } else {
    PyErr_Clear();
    text += "<exception str() failed>";
  }
  Error error(std::move(text));
  error.backtrace = format_backtrace(exc.get(), error.message);
  return error;
}

bool clear_failure() {
  if (!PyErr_Occurred()) return true;
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
  PyErr_Clear();
  return true;
}

std::string lossy_text(PyObject* str) {
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(str, &size)) {
    return std::string(data, static_cast<size_t>(size));
  }
  PyErr_Clear();
  std::string out;
  Py_ssize_t length = PyUnicode_GetLength(str);
  for (Py_ssize_t i = 0; i < length; ++i) {
    Py_UCS4 c = PyUnicode_ReadChar(str, i);
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    utf8::append(out, c);
  }
  PyErr_Clear();
  return out;
}

std::string conversion_text(PyObject* obj, std::string_view target) {
  std::string out = "'";
  out += type_name(obj);
  out += "' object cannot be converted to '";
  out += target;
  out += "'";
  return out;
}

Status begin_entry(Entry& entry) {
  Status ready = prepare_harness();
  if (!ready) return ready;
  entry.module_ = g_harness;
  Ref reset = Ref::steal(PyObject_CallNoArgs(g_begin_entry));
  if (!reset) return fetch_error();
  return ok_status();
}

void flush_streams() {
  // Every entry ends here, so the method's name is made once; it lives as
  // long as the interpreter, which is never shut down.
  static PyObject* const kFlush = PyUnicode_InternFromString("flush");
  if (!kFlush) PyErr_Clear();
  static const char* const kStreams[] = {"stdout", "stderr"};
  for (const char* name : kStreams) {
    // Borrowed: sys holds the stream for as long as we use it here.
    PyObject* stream = PySys_GetObject(name);
    if (!stream || stream == Py_None) continue;
    Ref done = Ref::steal(kFlush ? PyObject_CallMethodNoArgs(stream, kFlush)
                                 : PyObject_CallMethod(stream, "flush", nullptr));
    if (!done) PyErr_Clear();
  }
}

Result<Ref> Entry::lookup(const char* function) {
  Ref fn = Ref::steal(PyObject_GetAttrString(module_, function));
  if (!fn) return fetch_error();
  return fn;
}

Result<Ref> Entry::call(const char* function, std::vector<Ref> args) {
  Result<Ref> fn = lookup(function);
  if (!fn) return std::move(fn).error();
  return call_with(fn->get(), args);
}

Result<Ref> Entry::call_object(PyObject* callable, std::vector<Ref> args) {
  return call_with(callable, args);
}

Result<Ref> Entry::call_vellorand(const char* function,
                                  std::vector<Ref> args) {
  Ref name = Ref::steal(PyUnicode_FromString("vellorand"));
  if (!name) return fetch_error();
  Ref module = Ref::steal(PyImport_Import(name.get()));
  if (!module) return fetch_error();
  Ref fn = Ref::steal(PyObject_GetAttrString(module.get(), function));
  if (!fn) return fetch_error();
  return call_with(fn.get(), args);
}

Ref text(std::string_view value) {
  return Ref::steal(PyUnicode_DecodeUTF8(
      value.data(), static_cast<Py_ssize_t>(value.size()), "strict"));
}

Ref strict_path(const Path& path) { return text(path.native()); }

Ref lossy_path(const Path& path) {
  const std::string& bytes = path.native();
  return Ref::steal(PyUnicode_DecodeUTF8(
      bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace"));
}

Ref flag(bool value) { return Ref::borrow(value ? Py_True : Py_False); }

Ref count(std::uint64_t value) {
  return Ref::steal(PyLong_FromUnsignedLongLong(value));
}

Ref none() { return Ref::borrow(Py_None); }

Ref optional_text(const std::optional<std::string>& value) {
  return value ? text(*value) : none();
}

Ref optional_count(const std::optional<std::uint64_t>& value) {
  return value ? count(*value) : none();
}

Ref text_list(const std::vector<std::string>& values) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return list;
  for (size_t i = 0; i < values.size(); ++i) {
    Ref item = text(values[i]);
    if (!item) return Ref();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

Result<bool> to_flag(PyObject* obj) {
  if (obj == Py_True) return true;
  if (obj == Py_False) return false;
  return type_error(conversion_text(obj, "PyBool"));
}

Result<std::string> to_text(PyObject* obj) {
  if (!PyUnicode_Check(obj)) {
    return type_error(conversion_text(obj, "PyString"));
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (!data) return fetch_error();
  return std::string(data, static_cast<size_t>(size));
}

Result<std::vector<std::string>> to_text_list(PyObject* obj) {
  if (PyUnicode_Check(obj)) {
    return type_error("Can't extract `str` to `Vec`");
  }
  if (!PySequence_Check(obj)) {
    return type_error(conversion_text(obj, "Sequence"));
  }
  // A plain list or tuple is read in place: nothing that runs meanwhile can
  // change it, and it has no iterator of its own to consult.
  if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(obj);
    PyObject** items = PySequence_Fast_ITEMS(obj);
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
      Result<std::string> s = to_text(items[i]);
      if (!s) return std::move(s).error();
      out.push_back(std::move(*s));
    }
    return out;
  }
  Ref iter = Ref::steal(PyObject_GetIter(obj));
  if (!iter) return fetch_error();
  std::vector<std::string> out;
  while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
    Result<std::string> s = to_text(item.get());
    if (!s) return std::move(s).error();
    out.push_back(std::move(*s));
  }
  if (PyErr_Occurred()) return fetch_error();
  return out;
}

Result<std::vector<Ref>> to_dict_list(PyObject* obj,
                                      std::string_view list_prefix,
                                      std::string_view item_prefix) {
  if (!PyList_Check(obj)) {
    return Error(std::string(list_prefix) + conversion_text(obj, "PyList"));
  }
  std::vector<Ref> out;
  // The length is read again at every step: converting an element may run
  // code that changes the list.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i) {
    Ref item = Ref::borrow(PyList_GET_ITEM(obj, i));
    if (!PyDict_Check(item.get())) {
      return Error(std::string(item_prefix) +
                   conversion_text(item.get(), "PyDict"));
    }
    out.push_back(std::move(item));
  }
  return out;
}

int harness_compile_count() {
  return g_compile_count.load(std::memory_order_relaxed);
}

}  // namespace vellorand::py
