#include "runner/dictionaries.h"

#include <unordered_map>
#include <utility>

namespace vellorand::py {
namespace {

// Dictionary keys are string literals: each becomes one interned str for the
// life of the process, so building a dictionary per call makes no key
// objects. The table is only touched with the interpreter lock held.
PyObject* key_object(const char* key) {
  static std::unordered_map<const char*, PyObject*> keys;
  if (auto it = keys.find(key); it != keys.end()) return it->second;
  PyObject* name = PyUnicode_InternFromString(key);
  if (name) keys.emplace(key, name);
  return name;
}

// Sets dict[key] = value; false (exception pending) when value is null.
bool set_item(PyObject* dict, const char* key, Ref value) {
  PyObject* name = key_object(key);
  return value && name && PyDict_SetItem(dict, name, value.get()) == 0;
}

// The path texts of records: one text object serves every record of a
// file, instead of one each, whether the records come file by file or
// interleaved (tests of the same name in many files, in name order).
class PathTexts {
 public:
  // A new reference, or null with the error set.
  Ref text_of(const SharedPath& path) {
    if (!last_text_ || !path.shares_with(last_)) {
      Ref& text = texts_[path.native()];
      if (!text) text = lossy_path(path);
      if (!text) return Ref();
      last_ = path;
      last_text_ = Ref::borrow(text.get());
    }
    return Ref::borrow(last_text_.get());
  }

 private:
  std::unordered_map<std::string, Ref> texts_;
  SharedPath last_;
  Ref last_text_;
};

// A new list of the texts, in which each one equal to `shared_text` is
// the object `shared` (when there is one) instead of a copy.
Ref text_list_sharing(const std::vector<std::string>& values, PyObject* shared,
                      std::string_view shared_text) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return list;
  for (size_t i = 0; i < values.size(); ++i) {
    Ref item = shared && values[i] == shared_text ? Ref::borrow(shared)
                                                  : text(values[i]);
    if (!item) return Ref();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

Ref config_dict_impl(const RunConfig& c, bool with_ignore_and_capture) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return d;
  PyObject* p = d.get();
  bool ok = set_item(p, "k_expr", optional_text(c.k_expr)) &&
            set_item(p, "m_expr", optional_text(c.m_expr)) &&
            set_item(p, "exitfirst", flag(c.exitfirst)) &&
            set_item(p, "maxfail", optional_count(c.maxfail)) &&
            set_item(p, "jobs", count(c.jobs));
  if (ok && with_ignore_and_capture) {
    Ref ignore = Ref::steal(PyList_New(0));
    for (const Path& path : c.ignore) {
      if (!ignore) break;
      Ref item = lossy_path(path);
      if (!item || PyList_Append(ignore.get(), item.get()) != 0) ignore = Ref();
    }
    ok = set_item(p, "ignore", std::move(ignore));
  }
  ok = ok && set_item(p, "ignore_glob", text_list(c.ignore_glob));
  if (ok && with_ignore_and_capture) {
    ok = set_item(p, "capture", text(capture_mode_name(c.capture)));
  }
  ok = ok && set_item(p, "collect_only", flag(c.collect_only)) &&
       set_item(p, "quiet", flag(c.quiet)) &&
       set_item(p, "verbose", count(c.verbose)) &&
       set_item(p, "strict", flag(c.strict)) &&
       set_item(p, "strict_markers", flag(c.strict_markers)) &&
       set_item(p, "strict_config", flag(c.strict_config));
  return ok ? std::move(d) : Ref();
}

}  // namespace

Ref config_dict(const RunConfig& config) {
  return config_dict_impl(config, true);
}

Ref ignore_hook_config_dict(const RunConfig& config) {
  return config_dict_impl(config, false);
}

Ref item_dicts(std::span<const TestItem> items) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return list;
  PathTexts files;
  for (size_t i = 0; i < items.size(); ++i) {
    const TestItem& item = items[i];
    Ref d = Ref::steal(PyDict_New());
    if (!d) return Ref();
    // Discovery gives both names the same text, and a test without class
    // or marks that name as its one extra keyword.
    Ref full_name = text(item.full_name);
    Ref name = item.name == item.full_name ? Ref::borrow(full_name.get())
                                           : text(item.name);
    bool ok = set_item(d.get(), "file", files.text_of(item.file)) &&
              set_item(d.get(), "name", std::move(name)) &&
              set_item(d.get(), "full_name", Ref::borrow(full_name.get())) &&
              set_item(d.get(), "marks", text_list(item.marks)) &&
              set_item(d.get(), "extra_keywords",
                       text_list_sharing(item.extra_keywords, full_name.get(),
                                         item.full_name));
    if (!ok) return Ref();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), d.release());
  }
  return list;
}

Ref summary_dict(const TestSummary& summary) {
  Ref results =
      Ref::steal(PyList_New(static_cast<Py_ssize_t>(summary.results.size())));
  if (!results) return results;
  PathTexts files;
  for (size_t i = 0; i < summary.results.size(); ++i) {
    const TestResult& r = summary.results[i];
    Ref d = Ref::steal(PyDict_New());
    if (!d) return Ref();
    bool ok = set_item(d.get(), "file", files.text_of(r.file)) &&
              set_item(d.get(), "full_name", text(r.full_name)) &&
              set_item(d.get(), "passed", flag(r.passed)) &&
              set_item(d.get(), "output", text(r.output)) &&
              set_item(d.get(), "marks", text_list(r.marks));
    if (!ok) return Ref();
    PyList_SET_ITEM(results.get(), static_cast<Py_ssize_t>(i), d.release());
  }
  Ref d = Ref::steal(PyDict_New());
  if (!d) return d;
  bool ok = set_item(d.get(), "results", std::move(results)) &&
            set_item(d.get(), "passed", count(summary.passed)) &&
            set_item(d.get(), "failed", count(summary.failed));
  return ok ? std::move(d) : Ref();
}

Result<PyObject*> dict_key(PyObject* dict, const char* key,
                           std::string_view what) {
  // The dictionary's own storage: a subclass's __getitem__ is not consulted,
  // and a lookup that raises counts as absent. The key is the interned
  // object, which the harness's literal keys are too, so the lookup mostly
  // compares nothing but identities.
  PyObject* name = key_object(key);
  PyObject* value = name ? PyDict_GetItemWithError(dict, name) : nullptr;
  if (!value) {
    PyErr_Clear();
    return Error("KeyError: missing key '" + std::string(key) + "' in " +
                 std::string(what));
  }
  return value;
}

SharedPath FilePaths::shared(std::string text) {
  if (last_.native() != text) {
    const auto [at, added] = paths_.try_emplace(text);
    if (added) at->second = SharedPath(std::move(text));
    last_ = at->second;
  }
  return last_;
}

Result<TestItem> to_item(PyObject* dict, FilePaths& paths) {
  constexpr std::string_view kWhat = "test item";
  auto file = text_key(dict, "file", kWhat);
  if (!file) return std::move(file).error();
  auto name = text_key(dict, "name", kWhat);
  if (!name) return std::move(name).error();
  auto full_name = text_key(dict, "full_name", kWhat);
  if (!full_name) return std::move(full_name).error();
  auto marks = text_list_key(dict, "marks", kWhat);
  if (!marks) return std::move(marks).error();
  auto extra = text_list_key(dict, "extra_keywords", kWhat);
  if (!extra) return std::move(extra).error();
  TestItem item;
  item.file = paths.shared(std::move(file).value());
  item.name = std::move(name).value();
  item.full_name = std::move(full_name).value();
  item.marks = std::move(marks).value();
  item.extra_keywords = std::move(extra).value();
  return item;
}

}  // namespace vellorand::py
