/*
 * Keeps one process-wide list of plugins behind a mutex and runs each hook over it in registration
 * order. An atomic flag is set after the first append, and lets the call points and
 * plugins_registered skip the mutex while the list is empty. plugins_snapshot copies the list
 * under the lock, so the second plugins_after_test can call hooks without holding it.
 */
#include "runner/plugin.h"

#include <atomic>
#include <mutex>

namespace vellorand {
namespace {

struct Registry {
  std::mutex mutex;
  PluginList plugins;
  // Set once the first plugin is in the list, never cleared.
  std::atomic<bool> populated{false};
};

// Created on first use, thread-safely; never destroyed, so call points stay
// valid during static destruction.
Registry& registry() {
  static Registry* instance = std::make_unique<Registry>().release();
  return *instance;
}

template <class F>
void for_each_locked(F&& call) {
  Registry& reg = registry();
  // This acquire load pairs with the release store in register_plugin; a false flag returns before
  // the lock is ever taken.
  if (!reg.populated.load(std::memory_order_acquire)) return;
  std::lock_guard lock(reg.mutex);
  // Hooks run with the mutex held, so a hook must not call register_plugin or any call point on
  // the same thread.
  for (const auto& plugin : reg.plugins) call(*plugin);
}

}  // namespace

void register_plugin(std::shared_ptr<QuarnoPlugin> plugin) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.plugins.push_back(std::move(plugin));
  reg.populated.store(true, std::memory_order_release);
}

bool plugins_registered() {
  return registry().populated.load(std::memory_order_acquire);
}

void plugins_configure(const RunConfig& config) {
  for_each_locked([&](QuarnoPlugin& p) { p.configure(config); });
}

void plugins_modify_items(std::vector<TestItem>& items) {
  for_each_locked([&](QuarnoPlugin& p) { p.modify_items(items); });
}

void plugins_before_test(const TestItem& item) {
  for_each_locked([&](QuarnoPlugin& p) { p.before_test(item); });
}

void plugins_after_test(const TestItem& item, const TestResult& result) {
  for_each_locked([&](QuarnoPlugin& p) { p.after_test(item, result); });
}

PluginList plugins_snapshot() {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  // Copies the shared pointers, so the plugins in the copy stay alive whatever happens to the
  // registry later.
  return reg.plugins;
}

void plugins_after_test(const PluginList& copy, const TestItem& item,
                        const TestResult& result) {
  for (const auto& plugin : copy) plugin->after_test(item, result);
}

}  // namespace vellorand
