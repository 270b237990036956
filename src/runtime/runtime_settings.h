// The runtime's own settings: the folders of a run, logging, the display and the guest heap.
#pragma once

#include <cstdint>
#include <string>

#include "cvar/flag_definition.h"

ZIV_DECLARE_FLAG_STRING(game_data_root);
ZIV_DECLARE_FLAG_STRING(user_data_root);
ZIV_DECLARE_FLAG_STRING(update_data_root);
ZIV_DECLARE_FLAG_STRING(cache_root);
ZIV_DECLARE_FLAG_STRING(metadata_root);
ZIV_DECLARE_FLAG_STRING(log_file);
ZIV_DECLARE_FLAG_STRING(log_level);
ZIV_DECLARE_FLAG_BOOL(log_verbose);
ZIV_DECLARE_FLAG_BOOL(fullscreen);
ZIV_DECLARE_FLAG_BOOL(vsync);
ZIV_DECLARE_FLAG_INT32(window_width);
ZIV_DECLARE_FLAG_INT32(window_height);
ZIV_DECLARE_FLAG_INT32(zivcrt_heap_size_mb);
