/*
 * Keeps a pointer to the context and its own name string.
 */
#include "ui/windowed_app.h"

namespace ziv::ui {

WindowedApp::WindowedApp(WindowedAppContext& app_context, std::string_view name)
    : app_context_(&app_context), name_(name) {}

WindowedApp::~WindowedApp() = default;

}  // namespace ziv::ui
