// Program entry: settings from the command line and the environment, early logging, the UI context on this
// thread (which becomes the UI thread), then the application object's start-up, message loop and tear-down.
#include <memory>
#include <string>
#include <vector>

#include "aerolith_app.h"
#include "base/logging.h"
#include "cvar/cvar.h"
#include "ui/sdl_windowed_app_context.h"

int main(int argc, char** argv) {
  // The host's arguments are UTF-8 already; the list keeps them alive while the registry reads them.
  std::vector<std::string> arguments;
  arguments.reserve(argc);
  for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i] ? argv[i] : "");
  std::vector<char*> pointers;
  pointers.reserve(arguments.size());
  for (auto& argument : arguments) pointers.push_back(argument.data());
  std::vector<std::string> positional = ziv::cvar::Init(static_cast<int>(pointers.size()), pointers.data());
  ziv::cvar::ApplyEnvironment();
  ziv::InitLoggingEarly();

  auto context = std::make_unique<ziv::ui::SDLWindowedAppContext>();
  if (!context->Initialize()) return 1;

  std::unique_ptr<ziv::ui::WindowedApp> app = aerolith::GetAppCreator()(*context);
  std::map<std::string, std::string> options;
  const auto& names = app->positional_option_names();
  for (size_t i = 0; i < names.size() && i < positional.size(); ++i) options[names[i]] = positional[i];
  app->set_options(std::move(options));

  int exit_code = 1;
  if (app->OnInitialize()) exit_code = context->RunMainMessageLoop();
  context->ExecutePendingFunctionsFromUIThread(false);
  app->OnDestroy();
  app.reset();
  context.reset();
  return exit_code;
}
