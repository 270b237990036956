// The command line as a settings source, and the --help listing.
#include <cstdio>
#include <cstdlib>
#include <map>

#include "cvar/registry_internal.h"

namespace ziv::cvar {
namespace {

// Fifteen significant digits without trailing zeros: 10.0 prints as "10" and 0.25 as "0.25".
std::string FormatLimit(double value) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.15g", value);
  return text;
}

}  // namespace

// Works in two passes under one registry lock: the loop looks up and checks each argument and
// queues its value, and the queue is applied only once the whole line has passed. A bad argument
// therefore returns false with error set and no setting changed, though out may already hold the
// positionals seen before it.
bool ApplyCommandLine(int argc, const char* const* argv, CommandLine& out, std::string& error) {
  out = {};
  error.clear();
  std::lock_guard lock(detail::RegistryMutex());
  std::vector<detail::PendingValue> values;
  bool settings_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i] ? argv[i] : "";
    // A lone "-" or a single-dash word such as "-x" counts as positional, as does everything after
    // a bare "--".
    if (settings_ended || arg.size() < 2 || arg.substr(0, 2) != "--") {
      out.positional.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      settings_ended = true;
      continue;
    }
    // The loop goes on after --help, so an unknown setting or bad value later on the line still
    // makes the call fail.
    if (arg == "--help") {
      out.help = true;
      continue;
    }
    const std::string_view body = arg.substr(2);
    const size_t equals = body.find('=');
    // Without '=' the position is npos and substr takes the whole body. The split is at the first
    // '=', so "--a=b=c" gives name "a" and value "b=c".
    const std::string_view name = body.substr(0, equals);
    FlagEntry* entry = detail::FindFlag(name);
    if (!entry) {
      error = "unknown setting --" + std::string(name) + " (--help lists the settings)";
      return false;
    }
    std::string text;
    // "--name=" counts as a given, empty value and goes on to CheckText; only a missing '='
    // reaches the branches below.
    if (equals != std::string_view::npos) {
      text = body.substr(equals + 1);
    } else if (entry->type == kTypeBool) {
      text = "true";
    } else {
      error = "--" + entry->name + " needs a value: --" + entry->name + "=<" + detail::TypeName(entry->type) + ">";
      return false;
    }
    if (std::string reason = detail::CheckText(*entry, text); !reason.empty()) {
      error = "invalid value \"" + text + "\" for --" + entry->name + ": " + reason;
      return false;
    }
    values.push_back({entry, std::move(text)});
  }
  if (out.help) return true;  // listing only: nothing is applied
  detail::ApplyChecked(values, Source::kCommandLine);
  return true;
}

std::vector<std::string> Init(int argc, char** argv) {
  if (argc > 0 && argv[0]) detail::SetProgramName(argv[0]);
  CommandLine command_line;
  std::string error;
  if (!ApplyCommandLine(argc, argv, command_line, error)) detail::FailStartup(error);
  if (command_line.help) {
    const std::string text = HelpText(detail::ProgramName());
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    std::exit(0);
  }
  // The move is needed because a member of a local is not moved implicitly on return; without it
  // the vector would be copied.
  return std::move(command_line.positional);
}

std::string HelpText(std::string_view program) {
  std::lock_guard lock(detail::RegistryMutex());
  // Holds pointers to registry entries, so the lock stays held until the text is built.
  std::map<std::string, std::vector<const FlagEntry*>> by_category;  // categories by name, settings in order
  for (const FlagEntry& entry : GetRegistry()) by_category[entry.category].push_back(&entry);

  std::string text = "Usage: " + std::string(program) + " [--<setting>=<value> ...] [--] [arguments ...]\n\n";
  text +=
      "A setting takes its value from the command line, else from the environment variable ZIV_<SETTING> (its\n"
      "name in upper case), else from the configuration file, else its default. A bool setting given as\n"
      "--<setting> alone becomes true; it is true for the texts 1, yes and true and false for any other.\n";
  for (const auto& [category, entries] : by_category) {
    text += "\n" + category + ":\n";
    for (const FlagEntry* entry : entries) {
      text += "  --" + entry->name + "=<" + detail::TypeName(entry->type) + ">  default ";
      // The quotes keep an empty string default visible as "".
      text += entry->type == kTypeString ? "\"" + entry->default_text + "\"" : entry->default_text;
      // One bound is enough to print the range; the absent one shows as "-", as in "range 0 to -".
      if (entry->minimum || entry->maximum) {
        text += ", range " + (entry->minimum ? FormatLimit(*entry->minimum) : std::string("-")) + " to " +
                (entry->maximum ? FormatLimit(*entry->maximum) : std::string("-"));
      }
      if (!entry->allowed.empty()) {
        text += ", one of";
        for (size_t i = 0; i < entry->allowed.size(); ++i) text += (i ? ", " : " ") + entry->allowed[i];
      }
      text += "\n      " + entry->description + "\n";
    }
  }
  return text;
}

}  // namespace ziv::cvar
