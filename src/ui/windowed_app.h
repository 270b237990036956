// The base of a windowed application: its UI context, its name, and the option map the entry point fills from
// positional command-line arguments.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ziv::ui {

class WindowedAppContext;

class WindowedApp {
 public:
  virtual ~WindowedApp();
  WindowedApp(const WindowedApp&) = delete;
  WindowedApp& operator=(const WindowedApp&) = delete;

  // Start-up; false ends the program with exit code 1.
  virtual bool OnInitialize() = 0;
  virtual void OnDestroy() {}

  WindowedAppContext& app_context() const { return *app_context_; }
  const std::string& name() const { return name_; }
  const std::vector<std::string>& positional_option_names() const { return positional_option_names_; }
  const std::map<std::string, std::string>& options() const { return options_; }
  void set_options(std::map<std::string, std::string> options) { options_ = std::move(options); }

 protected:
  WindowedApp(WindowedAppContext& app_context, std::string_view name);

  WindowedAppContext* app_context_;
  std::string name_;
  std::vector<std::string> positional_option_names_;
  std::map<std::string, std::string> options_;
};

// The application's factory, as the entry point reaches it.
using WindowedAppCreator = std::unique_ptr<WindowedApp> (*)(WindowedAppContext& app_context);

}  // namespace ziv::ui
