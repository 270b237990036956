/*
 * Keeps a process-wide list of named key bindings and runs the matching action for a key event.
 * The list is guarded by one mutex, which is held for lookups and changes but not while an action
 * runs.
 */
#include "ui/key_binds.h"

#include <memory>
#include <mutex>

#include "base/logging.h"

namespace ziv::ui {
namespace {

struct Binding {
  KeyBind bind;
  // Shared so that ProcessKeyEvent can hold the action while it runs, even if it unregisters or
  // replaces its own binding.
  std::shared_ptr<std::function<void()>> action;
};

struct BindRegistry {
  std::mutex mutex;
  std::vector<Binding> bindings;
};

BindRegistry& Registry() {
  // Allocated once and never destroyed, so it remains usable from destructors that run at program
  // exit.
  static BindRegistry* registry = new BindRegistry();
  return *registry;
}

}  // namespace

bool RegisterBind(std::string_view name, std::string_view default_key, std::string_view description,
                  std::function<void()> action) {
  auto key = VirtualKeyFromName(default_key);
  if (!key) {
    ZIV_WARN(log::core(), "key binding {}: no key is named '{}'", name, default_key);
    return false;
  }
  Binding binding{{std::string(name), std::string(default_key), std::string(description), *key},
                  std::make_shared<std::function<void()>>(std::move(action))};
  auto& registry = Registry();
  std::lock_guard lock(registry.mutex);
  for (auto& existing : registry.bindings) {
    if (existing.bind.name == name) {
      // Registering a name again replaces its key and action but keeps its place in the list,
      // which matters for lookup order.
      existing = std::move(binding);
      return true;
    }
  }
  registry.bindings.push_back(std::move(binding));
  return true;
}

void UnregisterBind(std::string_view name) {
  auto& registry = Registry();
  std::lock_guard lock(registry.mutex);
  std::erase_if(registry.bindings, [&](const Binding& b) { return b.bind.name == name; });
}

std::vector<KeyBind> ListBinds() {
  auto& registry = Registry();
  std::lock_guard lock(registry.mutex);
  std::vector<KeyBind> binds;
  for (const auto& b : registry.bindings) binds.push_back(b.bind);
  return binds;
}

void ProcessKeyEvent(KeyEvent& e) {
  if (e.is_repeat() || e.virtual_key() == VirtualKey::kNone) return;
  std::shared_ptr<std::function<void()>> action;
  {
    auto& registry = Registry();
    std::lock_guard lock(registry.mutex);
    for (const auto& b : registry.bindings) {
      // If two bindings share a key, the one earlier in the list wins and the other does not run.
      if (b.bind.key == e.virtual_key()) {
        action = b.action;
        break;
      }
    }
  }
  // The action runs outside the lock: toggles register and unregister other things.
  if (action) {
    (*action)();
    // Events without a matching binding keep their handled state, so other listeners can act on
    // them.
    e.set_handled(true);
  }
}

}  // namespace ziv::ui
