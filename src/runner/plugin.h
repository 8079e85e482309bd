// The process-wide registry of native plugins. It starts empty; nothing in
// the program registers one, so the call points below loop over nothing
// unless a caller (tests, an embedder) adds a plugin first.
#pragma once

#include <memory>
#include <vector>

#include "runner/types.h"

namespace vellorand {

class QuarnoPlugin {
 public:
  virtual ~QuarnoPlugin() = default;
  // Not called by the runner; reserved for a plugin's own identification.
  virtual const char* name() const { return "plugin"; }
  virtual void configure(const RunConfig& config) = 0;
  virtual void modify_items(std::vector<TestItem>& items) = 0;
  virtual void before_test(const TestItem& item) = 0;
  virtual void after_test(const TestItem& item, const TestResult& result) = 0;
};

using PluginList = std::vector<std::shared_ptr<QuarnoPlugin>>;

// Appends a plugin at the end of the registry.
void register_plugin(std::shared_ptr<QuarnoPlugin> plugin);

// Whether any plugin has been registered. Takes no lock, so it may be asked
// while the interpreter lock is held.
bool plugins_registered();

// Call points. Each locks the registry for its whole loop; never call one
// while holding the interpreter lock. With no plugin registered they return
// without touching the registry's mutex.
void plugins_configure(const RunConfig& config);
void plugins_modify_items(std::vector<TestItem>& items);
void plugins_before_test(const TestItem& item);
void plugins_after_test(const TestItem& item, const TestResult& result);

// A copy of the list for the after-test calls of a parallel run.
PluginList plugins_snapshot();
void plugins_after_test(const PluginList& copy, const TestItem& item,
                        const TestResult& result);

}  // namespace vellorand
