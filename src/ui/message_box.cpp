/*
 * Turns one message type into a log word, an SDL flag and a box title, and writes the log line
 * before deciding whether a box can be shown.
 */
#include "ui/message_box.h"

#include <SDL2/SDL.h>

#include <string>

#include "base/logging.h"
#include "ui/sdl_windowed_app_context.h"

namespace ziv {

void ShowSimpleMessageBox(SimpleMessageBoxType type, std::string_view message) {
  // A value that is neither kError nor kWarning, even an unknown int cast by the header's
  // overload, ends up as help.
  const char* kind = type == SimpleMessageBoxType::kError     ? "error"
                     : type == SimpleMessageBoxType::kWarning ? "warning"
                                                              : "help";
  ZIV_INFO(log::core(), "message box ({}): {}", kind, message);
  // Off-screen and dummy video drivers have nobody to click the box away.
  if (!ui::SDLWindowedAppContext::HasVisibleDisplay()) return;
  // The box blocks, so the log is flushed before it opens.
  FlushLogging();
  uint32_t flags = type == SimpleMessageBoxType::kError     ? SDL_MESSAGEBOX_ERROR
                   : type == SimpleMessageBoxType::kWarning ? SDL_MESSAGEBOX_WARNING
                                                            : SDL_MESSAGEBOX_INFORMATION;
  const char* title = type == SimpleMessageBoxType::kError     ? "Error"
                      : type == SimpleMessageBoxType::kWarning ? "Warning"
                                                               : "Help";
  // A string_view need not end in a null, which SDL's C string must.
  std::string text(message);
  SDL_ShowSimpleMessageBox(flags, title, text.c_str(), nullptr);
}

}  // namespace ziv
