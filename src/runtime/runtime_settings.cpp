/*
 * Gives each flag declared in the header its definition, with a default value, a category and a
 * help text. A new flag needs a definition here and a declaration in the header before other
 * sources can use it.
 */
#include "runtime/runtime_settings.h"

ZIV_DEFINE_FLAG_STRING(game_data_root, "", "Storage",
                       "Folder of the game's files (default.xex and its data); required");
ZIV_DEFINE_FLAG_STRING(user_data_root, "", "Storage",
                       "Folder of the user's data; empty: the application's folder in the user data folder");
ZIV_DEFINE_FLAG_STRING(update_data_root, "", "Storage", "Folder of the title update's files; empty: none");
ZIV_DEFINE_FLAG_STRING(cache_root, "", "Storage", "Folder of caches; empty: 'cache' in the user data folder");
ZIV_DEFINE_FLAG_STRING(metadata_root, "", "Storage", "Folder of title metadata; empty: none");
ZIV_DEFINE_FLAG_STRING(log_file, "", "Logging",
                       "Log file; empty: the application's name with .log in the logs folder next to the program");
ZIV_DEFINE_FLAG_STRING(log_level, "info", "Logging",
                       "Lowest level logged: trace, debug, info, warning, error, critical or off");
// Works together with log_level: by the help text it applies where that level is info, so it does
// not bring in trace lines at warning.
ZIV_DEFINE_FLAG_BOOL(log_verbose, false, "Logging", "Log at trace level where the level is info");
ZIV_DEFINE_FLAG_BOOL(fullscreen, false, "Display", "Start in full screen");
ZIV_DEFINE_FLAG_BOOL(vsync, true, "GPU", "Wait for vertical blank when presenting");
ZIV_DEFINE_FLAG_INT32(window_width, 1280, "Display", "Width of the display output in pixels");
ZIV_DEFINE_FLAG_INT32(window_height, 720, "Display", "Height of the display output in pixels");
// Counted in MiB: the default of 256 is 0x10000000 bytes, and from 4096 up the byte count no
// longer fits in 32 bits.
ZIV_DEFINE_FLAG_INT32(zivcrt_heap_size_mb, 256, "Memory", "Size of the guest C runtime heap in MiB");
