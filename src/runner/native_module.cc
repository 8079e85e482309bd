#include "runner/native_module.h"

#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "runner/backtrace.h"
#include "runner/directory_watch.h"
#include "runner/marker_sources.h"
#include "runner/namespace_version.h"
#include "runner/python.h"
#include "runner/registration_facts.h"

namespace vellorand::py {
namespace {

// The path's bytes as the file system takes them; null (no error left set)
// for what is no path.
Ref file_system_bytes(PyObject* path) {
  PyObject* encoded = nullptr;
  if (!PyUnicode_FSConverter(path, &encoded)) {
    PyErr_Clear();
    return Ref();
  }
  return Ref::steal(encoded);
}

// file_identity(path) -> (st_dev, st_ino, st_size, st_mtime_ns) of the
// regular file at path (links followed), or None when there is none.
//
// os.stat gives the same figures but lets go of the interpreter lock around
// the system call; the harness asks this once per test, and in a parallel
// run every such release hands the lock to another waiting worker. A stat
// is short enough to make while holding it.
PyObject* file_identity(PyObject*, PyObject* path) {
  Ref bytes = file_system_bytes(path);
  if (!bytes) Py_RETURN_NONE;
  struct stat st;
  if (::stat(PyBytes_AS_STRING(bytes.get()), &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    Py_RETURN_NONE;
  }
  const long long mtime_ns =
      static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL +
      st.st_mtim.tv_nsec;
  return Py_BuildValue("(KKLL)", static_cast<unsigned long long>(st.st_dev),
                       static_cast<unsigned long long>(st.st_ino),
                       static_cast<long long>(st.st_size), mtime_ns);
}

// A file descriptor, closed when it goes.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The whole content of the file at `path`, or the errno of the call that
// failed. Runs without the interpreter lock.
int read_whole(const char* path, std::string& content) {
  OpenFile file(::open(path, O_RDONLY | O_CLOEXEC));
  if (file.fd() < 0) return errno;
  struct stat st;
  if (::fstat(file.fd(), &st) == 0 && st.st_size > 0) {
    content.reserve(static_cast<std::size_t>(st.st_size) + 1);
  }
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(file.fd(), buffer, sizeof buffer);
    if (count == 0) return 0;
    if (count < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    content.append(buffer, static_cast<std::size_t>(count));
  }
}

// read_file(path) -> the bytes of the file at path, or the OSError that
// io.open and read would raise. The harness reads test files with it: a
// test may add an audit hook that refuses to open files, which no one can
// remove, and the files of the tests after it must still be read.
PyObject* read_file(PyObject*, PyObject* path) {
  Ref bytes = file_system_bytes(path);
  if (!bytes) {
    PyErr_SetString(PyExc_TypeError, "read_file() takes a path text");
    return nullptr;
  }
  std::string content;
  int error = 0;
  {
    GilRelease released;
    error = read_whole(PyBytes_AS_STRING(bytes.get()), content);
  }
  if (error != 0) {
    errno = error;
    return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
  }
  return PyBytes_FromStringAndSize(content.data(),
                                   static_cast<Py_ssize_t>(content.size()));
}

// parse_module(source, filename) -> the syntax tree of a module's source
// text, as compile(source, filename, "exec", ast.PyCF_ONLY_AST,
// dont_inherit=True) gives it. The tree of a large file is tens of
// thousands of objects, made while the run keeps many more alive: the
// collector is paused while they are made, which no Python code sees, as
// none runs meanwhile.
PyObject* parse_module(PyObject*, PyObject* args) {
  PyObject* source = nullptr;
  PyObject* filename = nullptr;
  if (!PyArg_ParseTuple(args, "UO:parse_module", &source, &filename)) {
    return nullptr;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(source, &size);
  if (!text) return nullptr;
  if (std::strlen(text) != static_cast<std::size_t>(size)) {
    PyErr_SetString(PyExc_SyntaxError,
                    "source code string cannot contain null bytes");
    return nullptr;
  }
  PyCompilerFlags flags{PyCF_ONLY_AST | PyCF_SOURCE_IS_UTF8 |
                            PyCF_IGNORE_COOKIE,
                        PY_MINOR_VERSION};
  CollectorPause paused;
  return Py_CompileStringObject(text, filename, Py_file_input, &flags, -1);
}

// pad_heap_top() -> None: the allocator keeps a few megabytes of freed
// memory at the top of each heap instead of handing it back to the system
// at every free. For runs that keep no facts, where every test parses its
// file again: each tree's memory, handed back and asked for anew at the
// next test, would cost more than the parse itself.
PyObject* pad_heap_top(PyObject*, PyObject*) {
#if defined(__GLIBC__)
  constexpr int kTopPad = 4 << 20;
  mallopt(M_TOP_PAD, kTopPad);
#endif
  Py_RETURN_NONE;
}

// real_path(path) -> the canonical absolute path of an existing path, or
// None when the system cannot give one (a missing component, a loop of
// links, a path that is no text): os.path.realpath then answers instead,
// with its own rules for such paths. For a path that exists the two agree.
// Paths are resolved at every test of a file, and os.path.realpath lets go
// of the interpreter lock at each component.
PyObject* real_path(PyObject*, PyObject* path) {
  if (!PyUnicode_Check(path)) Py_RETURN_NONE;
  Ref bytes = file_system_bytes(path);
  if (!bytes) Py_RETURN_NONE;
  std::unique_ptr<char, decltype(&std::free)> resolved(
      ::realpath(PyBytes_AS_STRING(bytes.get()), nullptr), &std::free);
  if (!resolved) Py_RETURN_NONE;
  return PyUnicode_DecodeFSDefault(resolved.get());
}

// watch_directory(path) -> the watch's number, or None when the directory
// cannot be watched (see DirectoryWatch).
PyObject* watch_directory(PyObject*, PyObject* path) {
  Ref bytes = file_system_bytes(path);
  if (!bytes) Py_RETURN_NONE;
  const std::optional<int> watch =
      DirectoryWatch::process_watch().watch(PyBytes_AS_STRING(bytes.get()));
  if (!watch) Py_RETURN_NONE;
  return PyLong_FromLong(*watch);
}

// directory_changes() -> None when nothing changed since the last call;
// True when the changes cannot be told (everything derived must go); else a
// list of (watch, entry name or None for the directory itself).
PyObject* directory_changes(PyObject*, PyObject*) {
  DirectoryWatch::Changes taken = DirectoryWatch::process_watch().take_changes();
  if (taken.everything) Py_RETURN_TRUE;
  if (taken.changes.empty()) Py_RETURN_NONE;
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const DirectoryWatch::Change& change : taken.changes) {
    Ref name = change.name ? Ref::steal(PyUnicode_DecodeFSDefaultAndSize(
                                 change.name->data(),
                                 static_cast<Py_ssize_t>(change.name->size())))
                           : Ref::borrow(Py_None);
    if (!name) return nullptr;
    Ref pair = Ref::steal(Py_BuildValue("(iO)", change.watch, name.get()));
    if (!pair || PyList_Append(list.get(), pair.get()) != 0) return nullptr;
  }
  return list.release();
}

// namespace_version(dict) -> a number that differs from every earlier answer
// for the dictionary once it has changed, or None when that cannot be told
// (the caller then compares contents). A module's namespace is asked about
// at every load of its file, and comparing a large one costs as much as the
// file has names.
PyObject* version_of_namespace(PyObject*, PyObject* dict) {
  const std::optional<std::uint64_t> version = py::namespace_version(dict);
  if (!version) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*version);
}

// marker_sources(values) -> what the hook markers of a module's values are
// read from, or None when that cannot be kept; markers_unchanged(sources,
// orders=()) -> whether those markers would still be read as they were,
// and the implementations of each (entries, names) pair of `orders` still
// carry those names (see order_names): the last questions of a
// registration's record at every load of its module, asked in one call.
PyObject* marker_sources(PyObject*, PyObject* values) {
  return take_marker_sources(values);
}

PyObject* markers_unchanged(PyObject*, PyObject* const* args,
                            Py_ssize_t count) {
  if (count != 1 && count != 2) {
    PyErr_SetString(PyExc_TypeError,
                    "markers_unchanged takes 1 or 2 arguments");
    return nullptr;
  }
  int unchanged = 1;
  if (count == 2 && PyTuple_Check(args[1]) && PyTuple_GET_SIZE(args[1]) > 0) {
    unchanged = order_names_unchanged(args[1]);
  }
  if (unchanged == 1) unchanged = marker_sources_unchanged(args[0]);
  if (unchanged < 0) return nullptr;
  return PyBool_FromLong(unchanged);
}

// identical_contents(a, b) -> whether two dictionaries bind the very same
// keys to the very same values in order, or two tuples hold the very same
// items; order_names(entries) -> the names that order a hook's
// implementation entries, or None.
PyObject* contents_identical(PyObject*, PyObject* const* args,
                             Py_ssize_t count) {
  if (count != 2) {
    PyErr_SetString(PyExc_TypeError, "identical_contents takes 2 arguments");
    return nullptr;
  }
  return PyBool_FromLong(identical_contents(args[0], args[1]));
}

PyObject* order_names(PyObject*, PyObject* entries) {
  return take_order_names(entries);
}

// bind_backtrace_formatter() -> None: the harness calls it before it runs
// the first test or conftest file.
PyObject* bind_formatter(PyObject*, PyObject*) {
  bind_backtrace_formatter();
  Py_RETURN_NONE;
}

// A function of positional arguments, as the table takes it.
PyCFunction fast_call(PyObject* (*function)(PyObject*, PyObject* const*,
                                            Py_ssize_t)) {
  return reinterpret_cast<PyCFunction>(
      reinterpret_cast<void (*)()>(function));
}

PyMethodDef kMethods[] = {
    {"file_identity", file_identity, METH_O,
     "(st_dev, st_ino, st_size, st_mtime_ns) of a regular file, or None."},
    {"pad_heap_top", pad_heap_top, METH_NOARGS,
     "Keeps freed memory at the top of the heaps for the next use."},
    {"parse_module", parse_module, METH_VARARGS,
     "The syntax tree of a module's source text."},
    {"read_file", read_file, METH_O,
     "The bytes of a file, or the OSError of opening or reading it."},
    {"real_path", real_path, METH_O,
     "The canonical path of an existing path, or None."},
    {"watch_directory", watch_directory, METH_O,
     "Watches a directory's entries; its watch number, or None."},
    {"directory_changes", directory_changes, METH_NOARGS,
     "None, True (everything), or [(watch, name or None), ...]."},
    {"namespace_version", version_of_namespace, METH_O,
     "A number that changes whenever the dictionary does, or None."},
    {"bind_backtrace_formatter", bind_formatter, METH_NOARGS,
     "Binds what error backtraces are formatted with, once."},
    {"marker_sources", marker_sources, METH_O,
     "What the hook markers of a list of values are read from, or None."},
    {"markers_unchanged", fast_call(markers_unchanged), METH_FASTCALL,
     "Whether the markers of marker_sources(...), and the names of\n"
     "order_names(...) of each (entries, names) pair, are as read."},
    {"identical_contents", fast_call(contents_identical), METH_FASTCALL,
     "Whether two dicts or tuples hold the very same objects in order."},
    {"order_names", order_names, METH_O,
     "The names that order a hook's implementation entries, or None."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_vellorand_native", nullptr, -1, kMethods,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

void install_native_module() {
  Ref module = Ref::steal(PyModule_Create(&kModule));
  if (!module ||
      PyDict_SetItemString(PyImport_GetModuleDict(), "_vellorand_native",
                           module.get()) != 0) {
    PyErr_Clear();
  }
}

}  // namespace vellorand::py
