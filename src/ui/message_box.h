// Messages for the user at start-up: written to the log and, when there is a display to show it on, shown in a
// modal box (blocking until dismissed).
#pragma once

#include <functional>
#include <string_view>

namespace ziv {

enum class SimpleMessageBoxType : int {
  kHelp = 0,
  kWarning = 1,
  kError = 2,
};

void ShowSimpleMessageBox(SimpleMessageBoxType type, std::string_view message);
inline void ShowSimpleMessageBox(int type, std::string_view message) {
  ShowSimpleMessageBox(static_cast<SimpleMessageBoxType>(type), message);
}

}  // namespace ziv
