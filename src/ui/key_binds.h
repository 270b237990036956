// Named key bindings: a binding runs its action when its key goes down on the UI thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/ui_event.h"

namespace ziv::ui {

struct KeyBind {
  std::string name;
  std::string key_text;
  std::string description;
  VirtualKey key;
};

// Registers (or replaces) the binding; false when the key text names no key.
bool RegisterBind(std::string_view name, std::string_view default_key, std::string_view description,
                  std::function<void()> action);
void UnregisterBind(std::string_view name);
// The bindings in registration order.
std::vector<KeyBind> ListBinds();

// Runs the binding of a key-down event's key (not for a repeat) and marks the event handled when one ran.
void ProcessKeyEvent(KeyEvent& e);

}  // namespace ziv::ui
