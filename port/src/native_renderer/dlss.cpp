/*
 * Runs NGX's DLSS on the Direct3D 12 scene and keeps the frame-to-frame records it needs.
 * Dlss::BeginFrame starts NGX on a background thread and, once init_state says it is ready, picks
 * the frame's jitter; draws are then keyed, jittered and matched with last frame's constants.
 * DlssResolveTracker decides which colour resolve to use, and Dlss::Evaluate creates the feature
 * when needed and records the evaluation on the command list. The EndFrame methods turn this
 * frame's records into the next frame's history, so they belong after the frame's draws and
 * resolves.
 */
#include "native_renderer/dlss.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <system_error>

#include "base/logging.h"
#include "native_renderer/native_rt.h"

namespace {
constexpr const char* kCategory = "Aerolith Native";
}

// Read when a feature is created, so a change made while running takes effect at the next creation
// (a new size or mode), not at once.
ZIV_DEFINE_FLAG_INT32(kx_dlss_preset, -1, kCategory,
                      "DLSS model preset: -1 = NVIDIA's recommended transformer per mode (K for DLAA, Quality and "
                      "Balanced; M for Performance; L for Ultra Performance), 11 = K, 10 = J, 13 = M, 12 = L for every "
                      "mode, 0 = the library's default")
    .range(-1, 13);
ZIV_DEFINE_FLAG_INT32(kx_dlss_debug, 0, kCategory,
                      "DLSS debug: 1 = the motion vectors in place of the scene (red/green = x/y, 0.5 = none, 8 render "
                      "pixels = full; blue = the draw's own motion, else the camera's), 2 = DLSS off but the jitter on "
                      "(the raw jittered scene)")
    .range(0, 2);
// Scales the offsets handed to NGX in Evaluate and nothing else: the viewport jitter and the
// motion constants keep the unscaled values.
ZIV_DEFINE_FLAG_DOUBLE(kx_dlss_jitter_scale, 1.0, kCategory,
                       "DLSS debug: jitter multiplier as DLSS is told it (-1 flips the convention)")
    .range(-1, 1);

namespace aerolith::native {

namespace {

constexpr const char* kProjectId = "7f7a7d9b-2b1f-5e6c-4b1b-8e7d2d5e5c52";
constexpr int kEngineTypeCustom = 0;
constexpr int kSdkVersion = 0x15;

// Radical inverse: the digits of `index` in `base`, lowest first, become the digits after the
// point. Index 6 in base 2 is 110, so the sum is 0 * 0.5 + 1 * 0.25 + 1 * 0.125 = 0.375. Index 0
// gives 0.
double Halton(uint32_t index, uint32_t base) {
  double f = 1.0, r = 0.0;
  while (index > 0) {
    f /= base;
    r += f * (index % base);
    index /= base;
  }
  return r;
}

void NgxLog(const char* message, int, int) {
  std::string kept;
  if (DlssFilterNgxMessage(message, kept)) ZIV_INFO(ziv::log::core(), "dlss: ngx: {}", kept);
}

// Allocated by Dlss::BeginFrame and owned by RunInit once the thread has started. The folder is a
// copy, so the thread needs nothing of the Dlss object; `state` stays valid because
// DeleteDlssState joins the thread before deleting it.
struct InitArguments {
  DlssState* state;
  ID3D12Device* device;  // one reference held
  std::filesystem::path folder;
};

// Body of the start thread. Both outcomes store a final init_state and then fall through to the
// end, where the device reference and the arguments are given up.
void RunInit(InitArguments* args) {
  DlssState& state = *args->state;
  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<ngx::Library> library = ngx::Library::Open(args->folder);
  const std::wstring data_path = args->folder.wstring();
  // Without a library there is no api() to call, so a result code of its own stands in and reaches
  // the same error path as a failed init.
  const ngx::Result result =
      library ? library->api().Init_ProjectID(kProjectId, kEngineTypeCustom, "1.0", data_path.c_str(), args->device,
                                              &NgxLog, 1, kSdkVersion)
              : ngx::kNgxLibraryMissing;
  if (ngx::Failed(result)) {
    ZIV_ERROR(ziv::log::core(), "dlss: NGX init failed ({:08X}); is nvngx_dlss.dll next to the executable?", result);
    state.init_state.store(kDlssFailed, std::memory_order_release);
  } else {
    // Kept even if DLSS then proves unavailable: NGX is initialised by now, and DeleteDlssState
    // needs the library and this flag to shut it down.
    state.library = library;
    state.ngx_initialised = true;
    int32_t available = 0;
    if (!ngx::Failed(library->api().GetCapabilityParameters(&state.parameters)) &&
        !ngx::Failed(library->api().GetI(state.parameters, "SuperSampling.Available", &available)) && available) {
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      ZIV_INFO(ziv::log::core(), "dlss: NGX initialized, DLSS available ({} ms, background thread)", int64_t(ms));
      // Release: the parameter block and library written above are the render thread's once it reads state 2.
      state.init_state.store(kDlssReady, std::memory_order_release);
    } else {
      ZIV_ERROR(ziv::log::core(), "dlss: DLSS is not available on this GPU / driver");
      state.init_state.store(kDlssFailed, std::memory_order_release);
    }
  }
  if (args->device) args->device->Release();
  delete args;
}

}  // namespace

// The option order and the mode order differ: option 1 is mode 2 (Quality) and option 4 is mode 1
// (DLAA). Options above 4 count as off.
uint32_t DlssModeOfOption(uint32_t option) {
  static constexpr uint32_t kModes[5] = {0, 2, 3, 4, 1};
  return option > 4 ? 0 : kModes[option];
}
// Scale per axis, render size over output size. Off, DLAA and unknown modes render at full size.
float DlssRenderScaleOfMode(uint32_t mode) {
  static constexpr float kScales[5] = {1.0f, 1.0f, 0.6666667f, 0.58f, 0.5f};
  return mode > 4 ? 1.0f : kScales[mode];
}
// The value CreateFeature passes as PerfQualityValue. Off and unknown modes share DLAA's 5.
uint32_t DlssQualityValueOfMode(uint32_t mode) {
  static constexpr uint32_t kValues[5] = {5, 5, 2, 1, 0};
  return mode > 4 ? 5 : kValues[mode];
}

// Null is treated as empty, and `kept` is written only when true is returned. The search is
// case-sensitive; leaving out the first letter lets "Version" and "version", or "Model" and
// "model", both match.
bool DlssFilterNgxMessage(const char* message, std::string& kept) {
  std::string text = message ? message : "";
  if (text.size() < 4) return false;
  if (text.find("reset") == std::string::npos && text.find("ersion") == std::string::npos &&
      text.find("odel") == std::string::npos) {
    return false;
  }
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  kept = text;
  return true;
}

// Same order as DlssPresets::values: CreateFeature pairs the two arrays by index.
const char* const kDlssPresetNames[6] = {
    "DLSS.Hint.Render.Preset.DLAA",     "DLSS.Hint.Render.Preset.UltraQuality",
    "DLSS.Hint.Render.Preset.Quality",  "DLSS.Hint.Render.Preset.Balanced",
    "DLSS.Hint.Render.Preset.Performance", "DLSS.Hint.Render.Preset.UltraPerformance"};

// Presets count from A = 1, so the negative default gives K (11) to the first four levels, M (13)
// to Performance and L (12) to UltraPerformance. Any other value, 0 included, goes to all six
// levels.
DlssPresets DlssPresetsFor(int32_t preset) {
  if (preset < 0) return {{11, 11, 11, 11, 13, 12}};
  return {{preset, preset, preset, preset, preset, preset}};
}

// The sequence repeats after n frames, and n grows as the render size shrinks: 8 at scale 1, 18 at
// 0.6666667, 32 at 0.5. The small subtraction keeps rounding noise just above a whole number from
// adding a frame.
void DlssJitter(uint32_t frame, float scale, float& x, float& y) {
  const uint32_t n = uint32_t(std::ceil(8.0 / (double(scale) * double(scale)) - 1e-6));
  // Starts at 1, since index 0 would put both axes at -0.5. Frame 0 thus gives x = 0.5 - 0.5 = 0
  // and y = 1/3 - 0.5, about -0.167.
  const uint32_t i = frame % n + 1;
  x = float(Halton(i, 2) - 0.5);
  y = float(Halton(i, 3) - 0.5);
}

// Makes two keys: the draw key covers all five inputs, the mesh key leaves out `c`. A draw whose
// `c` alone changed since last frame therefore misses by draw key but can still be found by mesh
// key.
void DlssDrawKeys::Note(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e) {
  const uint64_t f = ((b ^ a * 0x9E3779B97F4A7C15ull) * 0x100000001B3ull) ^ (d << 24 | e);
  const uint64_t k = (f * 0x100000001B3ull) ^ (c << 32);
  // Identical draws in one frame are told apart by their order: the first has n = 0 and keeps the
  // plain hash, later ones mix in their number. Matching across frames relies on them coming in
  // the same order and on EndFrame restarting the counts.
  const uint64_t n = occurrences_[k]++;
  draw_key_ = k ^ n * 0xC2B2AE3D27D4EB4Full;
  // The mesh count lives in the same map as the draw count, under a key derived from f instead of
  // k.
  const uint64_t m = occurrences_[f ^ 1]++;
  mesh_key_ = f ^ m * 0xC2B2AE3D27D4EB4Full;
}

// Reuses a free page before growing the pool. The frame stamp is what stops EndFrame from freeing
// the page; callers hold the index, since growing can move the pages.
uint32_t DlssConstantHistory::StorePage(const uint8_t* constants) {
  uint32_t index;
  if (!free_.empty()) {
    index = free_.back();
    free_.pop_back();
  } else {
    index = uint32_t(pages_.size());
    pages_.emplace_back();
  }
  std::memcpy(pages_[index].bytes.data(), constants, kPageBytes);
  pages_[index].frame = frame_;
  return index;
}

// Looks the draw up among last frame's entries and records it for the next frame. The outcomes
// are: same constants, changed constants (the old ones are uploaded), a mesh known under another
// draw key, or nothing to compare with.
DlssConstantHistory::Answer DlssConstantHistory::Previous(uint64_t draw_key, uint64_t mesh_key,
                                                          const uint8_t* constants, uint64_t current_address,
                                                          const Upload& upload, uint64_t vertex_shader) {
  // Key 0 marks a draw that was not keyed; it is neither counted nor recorded.
  if (draw_key == 0) return {};
  // Recorded for found draws too, so that next frame's rebuilt-mesh test sees all keyed draws of
  // this frame.
  current_meshes_.push_back(mesh_key);
  // Page 0 is the smallest second member, so the search lands on the first entry with this key
  // whatever its page. It needs the sorting done in EndFrame.
  const auto found = std::lower_bound(previous_.begin(), previous_.end(), std::pair<uint64_t, uint32_t>{draw_key, 0});
  if (found != previous_.end() && found->first == draw_key) {
    const uint32_t old = found->second;
    ++with_;
    if (vertex_shader != 0) ++with_by_shader_[vertex_shader];
    if (std::memcmp(pages_[old].bytes.data(), constants, kPageBytes) == 0) {
      // Unchanged: the draw did not move; its own constants serve as the previous ones.
      pages_[old].frame = frame_;
      // The old page is shared with the new entry rather than copied; the fresh stamp above keeps
      // it alive through EndFrame.
      current_.emplace_back(draw_key, old);
      return {current_address, true};
    }
    // By index: storing the new page may move the pages.
    current_.emplace_back(draw_key, StorePage(constants));
    uint8_t* cpu = nullptr;
    uint64_t gpu = 0;
    // With upload memory exhausted the draw goes without previous constants this frame, but its
    // new page is already recorded, so the next frame can still match it.
    if (!upload(cpu, gpu)) return {};
    // The old page still holds last frame's bytes: StorePage takes pages from the free list, and a
    // page that previous_ refers to is not on it until EndFrame.
    std::memcpy(cpu, pages_[old].bytes.data(), kPageBytes);
    return {gpu, true};
  }
  current_.emplace_back(draw_key, StorePage(constants));
  if (std::binary_search(previous_meshes_.begin(), previous_meshes_.end(), mesh_key)) {
    // The mesh was drawn last frame under another draw key (a rebuilt mesh): no motion.
    ++rebuilt_;
    return {current_address, true};
  }
  ++without_;
  if (vertex_shader != 0) ++without_by_shader_[vertex_shader];
  return {};
}

// Makes this frame's entries the ones to search next and frees the pages that no draw of this
// frame used. A frame without keyed draws leaves an empty history.
void DlssConstantHistory::EndFrame(bool report) {
  if (report && with_ + rebuilt_ + without_ != 0) {
    const auto by_shader = [](const std::map<uint64_t, uint64_t>& counts) {
      std::string text;
      for (const auto& [shader, count] : counts) text += fmt::format(" {:016X}:{}", shader, count);
      return text;
    };
    ZIV_INFO(ziv::log::core(),
             "dlss: scene draws with a previous frame {}, rebuilt meshes {}, without {} (vs:count{}); with, by vs:{}",
             with_, rebuilt_, without_, by_shader(without_by_shader_), by_shader(with_by_shader_));
    with_ = rebuilt_ = without_ = 0;
    with_by_shader_.clear();
    without_by_shader_.clear();
  }
  // Swapping and then clearing keeps both vectors' memory for reuse. Sorting is required by the
  // binary searches in Previous.
  previous_.swap(current_);
  std::sort(previous_.begin(), previous_.end());
  current_.clear();
  previous_meshes_.swap(current_meshes_);
  std::sort(previous_meshes_.begin(), previous_meshes_.end());
  current_meshes_.clear();
  // Pages freed earlier carry old stamps as well; without this mark they would be pushed again,
  // and two draws could be given the same page.
  std::vector<bool> is_free(pages_.size(), false);
  for (uint32_t index : free_) is_free[index] = true;
  for (uint32_t i = 0; i < pages_.size(); ++i) {
    // Compared before frame_ advances: at the end of frame 5 a page stamped 5 stays and one
    // stamped 4 becomes free.
    if (!is_free[i] && pages_[i].frame != frame_) free_.push_back(i);
  }
  ++frame_;
}

// The scale check also keeps the division below from a zero or negative divisor. At scale 0.5 a
// width of 512 gives 1024 and passes, while 511 gives 1022 and, even with the 0.5 margin, fails.
bool DlssIsSceneDepth(uint32_t width, uint32_t samples, bool array, float render_scale) {
  if (samples != 1 || array || render_scale <= 0.0f) return false;
  // Measured at output size: 1280 wide output at Performance resolves 640-wide depth and is still the scene.
  return double(width) / double(render_scale) + 0.5 >= 1024.0;
}

// A depth resolve that does not qualify clears an earlier note, so the colour resolve has to
// follow the scene's depth with no other depth resolve between. Once the frame's resolve is
// settled, nothing more is noted.
void DlssResolveTracker::NoteDepth(const Surface& depth, float render_scale) {
  noted_ = !done_ && depth.resource && DlssIsSceneDepth(depth.width, depth.samples, depth.array, render_scale);
  if (noted_) depth_ = depth;
}

// Counts the qualifying resolves and settles on the one whose number equals last frame's count.
// With two per frame, the first frame only counts to 2; in the next, count 1 is passed over and
// count 2 is taken.
std::optional<DlssResolveTracker::Decision> DlssResolveTracker::OnColour(const Surface& colour, uint32_t mode,
                                                                        bool jitter_only) {
  const bool noted = noted_;
  // The note is good for one colour resolve, whether or not that one matches in size.
  noted_ = false;
  if (mode == 0) {
    mip_bias_ = 0.0f;
    return std::nullopt;
  }
  if (!noted || done_ || !colour.resource || colour.samples != 1 || colour.width != depth_.width ||
      colour.height != depth_.height) {
    return std::nullopt;
  }
  input_ = colour.resource;
  ++count_;
  if (count_ != last_count_) return std::nullopt;
  done_ = true;
  // Scene draws are jittered while last frame's input is their target, so a newly seen surface was
  // not drawn with the jitter. It is tracked as the input and can be used from the next frame on.
  if (colour.resource != last_input_ || jitter_only) return std::nullopt;
  Decision d;
  if (mode == 1) {
    d.output_width = colour.width;
    d.output_height = colour.height;
  } else {
    // In float, as the render size was made: Quality's 1 / 0.6666667 is then 1.5, so 853 comes back to 1280.
    const float output_scale = 1.0f / DlssRenderScaleOfMode(mode);
    d.output_width = uint32_t(std::lround(double(output_scale) * colour.width));
    d.output_height = uint32_t(std::lround(double(output_scale) * colour.height));
    // Negative when upscaling, which selects sharper mips: 640 rendered for 1280 gives log2(0.5) =
    // -1.
    d.mip_bias = float(std::log2(double(colour.width) / double(d.output_width)));
  }
  if (d.mip_bias != mip_bias_) {
    ZIV_INFO(ziv::log::core(), "dlss: texture mip bias {:.3f} (scene {} -> {})", d.mip_bias, colour.width,
             d.output_width);
  }
  mip_bias_ = d.mip_bias;
  return d;
}

// Carries the input over, so the next frame's draws can be jittered before its first resolve. A
// frame without a qualifying resolve clears it, and with a last count of 0 the following frame can
// only count.
void DlssResolveTracker::EndFrame() {
  last_count_ = count_;
  last_input_ = count_ == 0 ? nullptr : input_;
  input_ = last_input_;
  count_ = 0;
  done_ = false;
  noted_ = false;
}

namespace {
struct CameraRow {
  uint64_t key;
  uint32_t reg;
};
// `reg` counts float4 registers, so 232 starts at float 928. The rows are in ascending key order.
constexpr CameraRow kCameraRows[13] = {
    {0x008A68F78E2E3502ull, 0},   {0x1C89B1A64AA3110Bull, 232}, {0x29C1ACD9F4373197ull, 0},
    {0x2C45BFFE76D77398ull, 0},   {0x315E6843ECE68A00ull, 232}, {0x4536A1CD0C92C7C9ull, 55},
    {0x5AB90FB33C54F855ull, 232}, {0x5F7299BBF4390BA3ull, 232}, {0x9A62E7C65051447Aull, 232},
    {0xB27A827D7AA91D13ull, 232}, {0xC79CC997C897773Eull, 0},   {0xDF1EB50388CC2563ull, 232},
    {0xEA88A5BB6930F942ull, 232},
};
constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
}  // namespace

std::optional<uint32_t> DlssCameraRegister(uint64_t vertex_shader_key) {
  const CameraRow* row = RtFindRow(kCameraRows, vertex_shader_key);
  if (!row) return std::nullopt;
  return row->reg;
}

// Later draws are ignored once a camera is held, until EndFrame.
void DlssCamera::Capture(uint64_t vertex_shader_key, const float* registers, size_t count) {
  if (captured_) return;
  const std::optional<uint32_t> reg = DlssCameraRegister(vertex_shader_key);
  // All four rows must lie inside the upload: register 232 needs at least 236 registers. A shorter
  // upload leaves captured_ unset, so a later draw can still supply the camera.
  if (!reg || size_t(*reg) + 4 > count) return;
  std::memcpy(camera_, registers + size_t(*reg) * 4, sizeof(camera_));
  captured_ = true;
}

// The inverse is tried only when both frames have a camera. On failure both matrices are
// overwritten, so no partly written inverse remains, and the identity pair maps a position onto
// itself: no camera motion.
bool DlssCamera::Constants(DlssMotionConstants& c) const {
  if (captured_ && previous_valid_ && InvertMatrix4x4(camera_, c.clip_to_world)) {
    std::memcpy(c.previous_world_to_clip, previous_, sizeof(previous_));
    return true;
  }
  std::memcpy(c.clip_to_world, kIdentity, sizeof(kIdentity));
  std::memcpy(c.previous_world_to_clip, kIdentity, sizeof(kIdentity));
  return false;
}

// The copy has to precede clearing the flag. A frame without a camera breaks the chain, and two
// captured frames in a row are needed before Constants succeeds again.
void DlssCamera::EndFrame() {
  if (captured_) std::memcpy(previous_, camera_, sizeof(camera_));
  previous_valid_ = captured_;
  captured_ = false;
}

// Clip space is 2 units across, so a jitter in pixels becomes 2 * jitter / size: 0.25 pixels at
// width 1280 is about 0.00039. Y is subtracted because clip space points up while pixel rows run
// down.
void Dlss::ApplyJitter(float& x, float& y, uint32_t width, uint32_t height, bool input_is_target) const {
  if (!input_is_target || ActiveMode() == 0 || width == 0 || height == 0) return;
  x += 2.0f * jitter_x_ / float(width);
  y -= 2.0f * jitter_y_ / float(height);
}

// Joins first, because RunInit writes to this state until it ends. The feature and the parameters
// go before the NGX shutdown, and all three before `delete` drops the state's hold on the library
// they are called through.
void DeleteDlssState(DlssState* state) {
  if (!state) return;
  if (state->init_thread.joinable() && state->init_thread.get_id() != std::this_thread::get_id()) {
    state->init_thread.join();
  }
  if (state->library) {
    const ngx::Api& api = state->library->api();
    if (state->feature) api.ReleaseFeature(state->feature);
    if (state->parameters) api.DestroyParameters(state->parameters);
    if (state->ngx_initialised) api.Shutdown1(nullptr);
  }
  if (state->output_texture) state->output_texture->Release();
  if (state->motion_texture) state->motion_texture->Release();
  delete state;
}

// Called at the start of a frame. DLSS stays inactive until the start thread reports ready, so the
// frames in between are drawn without it; a failure sets unavailable_, which nothing resets.
void Dlss::BeginFrame(ID3D12Device* device, uint32_t option, bool packet_sink) {
  active_ = false;
  option_ = option;
  if (packet_sink || unavailable_ || option < 1) return;
  if (!state_) state_.reset(new DlssState());
  // Acquire: pairs with the start thread's release of state 2 (its parameter block is read from here on).
  const uint32_t init = state_->init_state.load(std::memory_order_acquire);
  if (init == kDlssInitialising) return;
  // `failed` comes from Evaluate or CreateFeature, so a failure there turns DLSS off from the next
  // BeginFrame.
  if (init == kDlssFailed || state_->failed) {
    unavailable_ = true;
    return;
  }
  if (init == kDlssNotStarted) {
    // Stored before the thread exists; afterwards it could overwrite the thread's own result.
    // Relaxed is enough because starting the thread already orders what came before it.
    state_->init_state.store(kDlssInitialising, std::memory_order_relaxed);
    // The reference is for the thread, which releases it in RunInit. If the thread cannot be
    // started, the handler below gives back both this reference and the arguments.
    if (device) device->AddRef();
    auto* args = new InitArguments{state_.get(), device, folder_};
    try {
      state_->init_thread = std::thread(RunInit, args);
    } catch (const std::system_error& error) {
      ZIV_ERROR(ziv::log::core(), "dlss: could not start NGX initialization: {}", error.what());
      if (device) device->Release();
      delete args;
      state_->init_state.store(kDlssFailed, std::memory_order_relaxed);
      unavailable_ = true;
    }
    return;
  }
  active_ = true;
  DlssJitter(frame_, DlssRenderScaleOfMode(DlssModeOfOption(option)), jitter_x_, jitter_y_);
}

// The key is cleared first, so a draw noted while DLSS is off cannot be matched under an earlier
// draw's key.
void Dlss::NoteDraw(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e) {
  draw_key_ = 0;
  if (ActiveMode() == 0) return;
  vertex_shader_ = a;
  keys_.Note(a, b, c, d, e);
  draw_key_ = keys_.draw_key();
}

// Applies to the draw last passed to NoteDraw, so the two calls must stay paired. The shader is
// passed on only in debug, which keeps the per-shader counts empty otherwise.
DlssConstantHistory::Answer Dlss::PreviousConstants(const uint8_t* constants, uint64_t current_address,
                                                    bool input_is_target, const DlssConstantHistory::Upload& upload) {
  if (draw_key_ == 0 || !input_is_target || ActiveMode() == 0 || (state_ && state_->failed)) return {};
  return history_.Previous(draw_key_, keys_.mesh_key(), constants, current_address, upload,
                           FLAGS_kx_dlss_debug != 0 ? vertex_shader_ : 0);
}

// Runs whether or not DLSS is active, so frames without it empty the camera and constant history
// instead of leaving stale entries. The report test uses frame_ before it advances: frame 299 is
// the 300th.
void Dlss::EndFrame() {
  camera_.EndFrame();
  keys_.EndFrame();
  // Every 300th frame, with kx_dlss_debug, the statistics of the draws counted since the last line.
  history_.EndFrame(FLAGS_kx_dlss_debug != 0 && (frame_ + 1) % 300 == 0);
  ++frame_;
}

uint32_t Dlss::ActiveMode() const {
  if (!active_ || unavailable_) return 0;
  return DlssModeOfOption(option_);
}

// Requires a state that reached kDlssReady, since the library and parameter block are used
// unchecked. The block is shared with Evaluate, which adds its per-frame values to it.
bool Dlss::CreateFeature(ID3D12GraphicsCommandList* list, uint32_t render_width, uint32_t render_height,
                         uint32_t output_width, uint32_t output_height, uint32_t mode, DXGI_FORMAT scene_format) {
  DlssState& s = *state_;
  const ngx::Api& api = s.library->api();
  const DlssPresets presets = DlssPresetsFor(FLAGS_kx_dlss_preset);
  if (s.feature) {
    api.ReleaseFeature(s.feature);
    s.feature = nullptr;
  }
  api.SetUI(s.parameters, "CreationNodeMask", 1);
  api.SetUI(s.parameters, "VisibilityNodeMask", 1);
  api.SetUI(s.parameters, "Width", render_width);
  api.SetUI(s.parameters, "Height", render_height);
  api.SetUI(s.parameters, "OutWidth", output_width);
  api.SetUI(s.parameters, "OutHeight", output_height);
  api.SetI(s.parameters, "PerfQualityValue", int32_t(DlssQualityValueOfMode(mode)));
  api.SetI(s.parameters, "DLSS.Feature.Create.Flags", 203);
  api.SetI(s.parameters, "DLSS.Enable.Output.Subrects", 0);
  for (int i = 0; i < 6; ++i) api.SetUI(s.parameters, kDlssPresetNames[i], uint32_t(presets.values[i]));
  const ngx::Result result = api.CreateFeature(list, ngx::kFeatureSuperSampling, s.parameters, &s.feature);
  if (ngx::Failed(result)) {
    ZIV_ERROR(ziv::log::core(), "dlss: feature creation failed ({:08X})", result);
    s.feature = nullptr;
    // Keeps Evaluate from trying again and makes the next BeginFrame mark DLSS unavailable.
    s.failed = true;
    return false;
  }
  s.render_width = render_width;
  s.render_height = render_height;
  s.output_width = output_width;
  s.mode = mode;
  // A new feature has no history to build on, so its first evaluation must ask for a reset.
  s.reset = true;
  // The preset in force for this mode: DLAA uses the DLAA hint, the others their own level's.
  static constexpr int kLevelOfMode[5] = {0, 0, 2, 3, 4};
  const int32_t preset = presets.values[kLevelOfMode[mode > 4 ? 0 : mode]];
  // For the log: 11 becomes 'A' + 10 = 'K', and 0 shows as a dash because the library chooses.
  const char letter = preset == 0 ? '-' : char('A' + preset - 1);
  const char* kind = preset >= 10 ? "transformer" : preset == 0 ? "library default" : "other";
  ZIV_INFO(ziv::log::core(), "dlss: mode {} scene {}x{} -> {}x{} (scene format {}), preset {} ({})", mode,
           render_width, render_height, output_width, output_height, int(scene_format), letter, kind);
  return true;
}

namespace {

// Returns null on failure; otherwise the caller owns the one reference. Unordered access is needed
// for shader writes.
ID3D12Resource* CreateUnorderedTexture(ID3D12Device* device, uint32_t width, uint32_t height, DXGI_FORMAT format) {
  const D3D12_HEAP_PROPERTIES heap = {D3D12_HEAP_TYPE_DEFAULT, D3D12_CPU_PAGE_PROPERTY_UNKNOWN,
                                      D3D12_MEMORY_POOL_UNKNOWN, 1, 1};
  D3D12_RESOURCE_DESC desc = {};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  desc.Width = width;
  desc.Height = height;
  desc.DepthOrArraySize = 1;
  desc.MipLevels = 1;
  desc.Format = format;
  desc.SampleDesc.Count = 1;
  desc.Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN;
  desc.Flags = D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
  ID3D12Resource* texture = nullptr;
  // Made in COMMON and moved on by the first barrier: vkd3d gives an image its Vulkan layout only when a copy,
  // clear or transition first uses it, and NGX writes the output through a view alone.
  if (FAILED(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COMMON, nullptr,
                                             IID_PPV_ARGS(&texture)))) {
    return nullptr;
  }
  return texture;
}

// Appends a transition of `resource` to `to` unless it is already there; `state` follows.
void Transition(std::vector<D3D12_RESOURCE_BARRIER>& barriers, ID3D12Resource* resource,
                D3D12_RESOURCE_STATES& state, D3D12_RESOURCE_STATES to) {
  if (!resource || state == to) return;
  barriers.push_back(CD3DX12_RESOURCE_BARRIER::Transition(resource, state, to));
  state = to;
}

// Transition has already updated the tracked states, so the batch must be submitted before any
// command that relies on them. Clearing lets the same vector serve the next batch.
void Submit(ID3D12GraphicsCommandList* list, std::vector<D3D12_RESOURCE_BARRIER>& barriers) {
  if (!barriers.empty()) list->ResourceBarrier(UINT(barriers.size()), barriers.data());
  barriers.clear();
}

}  // namespace

ID3D12Resource* Dlss::Evaluate(ID3D12Device* device, ID3D12GraphicsCommandList* list, Inputs& in,
                               uint32_t output_width, uint32_t output_height) {
  DlssState* s = state_.get();
  const uint32_t mode = ActiveMode();
  // The acquire load pairs with the release store in RunInit, so the library and parameters are
  // fully visible here.
  if (!s || s->failed || mode == 0 || s->init_state.load(std::memory_order_acquire) != kDlssReady) return nullptr;
  if (!s->feature || s->render_width != in.render_width || s->render_height != in.render_height ||
      s->output_width != output_width || s->mode != mode) {
    if (s->feature) {
      s->library->api().ReleaseFeature(s->feature);
      s->feature = nullptr;
    }
    if (s->output_texture) s->output_texture->Release();
    if (s->motion_texture) s->motion_texture->Release();
    s->motion_texture = CreateUnorderedTexture(device, in.render_width, in.render_height, DXGI_FORMAT_R16G16_FLOAT);
    // Takes the scene's own format, which with the equal size of DLAA lets the CopyResource at the
    // end work.
    s->output_texture = CreateUnorderedTexture(device, output_width, output_height, in.format);
    // New textures start in COMMON, so the states tracked for the old pair must not carry over.
    s->motion_state = s->output_state = D3D12_RESOURCE_STATE_COMMON;
    if (!s->motion_texture || !s->output_texture) {
      ZIV_ERROR(ziv::log::core(), "dlss: could not create the motion and output textures ({}x{} -> {}x{})",
                in.render_width, in.render_height, output_width, output_height);
      s->failed = true;
      return nullptr;
    }
    if (!CreateFeature(list, in.render_width, in.render_height, output_width, output_height, mode, in.format)) {
      return nullptr;
    }
  }

  // The motion pass's constants; a camera that cannot be followed from last frame resets DLSS's history.
  if (!camera_.Constants(motion_constants_)) s->reset = true;
  motion_constants_.size[0] = float(in.render_width);
  motion_constants_.size[1] = float(in.render_height);
  motion_constants_.jitter[0] = jitter_x_;
  motion_constants_.jitter[1] = jitter_y_;

  // NGX reads the colour, depth and motion vectors and writes the output.
  D3D12_RESOURCE_STATES& colour_state = in.colour_state;
  D3D12_RESOURCE_STATES& depth_state = in.depth_state;
  std::vector<D3D12_RESOURCE_BARRIER> barriers;
  // The states are references into `in`, so the caller's record follows the barriers. The output
  // was left in COPY_SOURCE by the previous evaluation, or in COMMON if new.
  Transition(barriers, in.depth, depth_state, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  Transition(barriers, in.colour, colour_state, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  Transition(barriers, s->motion_texture, s->motion_state, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  Transition(barriers, s->output_texture, s->output_state, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  Submit(list, barriers);

  const ngx::Api& api = s->library->api();
  const float jitter_scale = float(FLAGS_kx_dlss_jitter_scale);
  api.SetResource(s->parameters, "Color", in.colour);
  api.SetResource(s->parameters, "Output", s->output_texture);
  api.SetResource(s->parameters, "Depth", in.depth);
  api.SetResource(s->parameters, "MotionVectors", s->motion_texture);
  api.SetF(s->parameters, "Jitter.Offset.X", jitter_scale * jitter_x_);
  api.SetF(s->parameters, "Jitter.Offset.Y", jitter_scale * jitter_y_);
  // Stays requested until an evaluation succeeds; a failed one does not use it up.
  api.SetI(s->parameters, "Reset", s->reset ? 1 : 0);
  api.SetF(s->parameters, "MV.Scale.X", 1.0f);
  api.SetF(s->parameters, "MV.Scale.Y", 1.0f);
  api.SetUI(s->parameters, "DLSS.Render.Subrect.Dimensions.Width", in.render_width);
  api.SetUI(s->parameters, "DLSS.Render.Subrect.Dimensions.Height", in.render_height);
  const ngx::Result result = api.EvaluateFeature(list, s->feature, s->parameters);
  if (ngx::Failed(result)) {
    // Only the first four failures are logged. `failed` is not set, so the next frame tries again.
    if (evaluate_failures_++ < 4) ZIV_ERROR(ziv::log::core(), "dlss: evaluate failed ({:08X})", result);
  } else {
    s->reset = false;
    last_evaluated_frame_ = frame_;
    ++evaluated_frames_;
    if (evaluated_frames_ == 1 || evaluated_frames_ % 1800 == 0) {
      ZIV_INFO(ziv::log::core(), "dlss: evaluated {} frames (mode {}, scene {}x{} -> {}x{})", evaluated_frames_,
               mode, in.render_width, in.render_height, output_width, output_height);
    }
  }

  // Done after a failed evaluation too, which leaves the resources in the same states on both
  // outcomes.
  Transition(barriers, s->output_texture, s->output_state, D3D12_RESOURCE_STATE_COPY_SOURCE);
  if (mode != 1) {
    Submit(list, barriers);
    return ngx::Failed(result) ? nullptr : s->output_texture;
  }
  // DLAA renders at output size: the result goes back where the scene's colour was.
  Transition(barriers, in.colour, colour_state, D3D12_RESOURCE_STATE_COPY_DEST);
  Submit(list, barriers);
  // On failure the colour keeps the scene as rendered, though it has already moved to COPY_DEST.
  // Null is returned either way, because with DLAA the picture stays in the colour surface.
  if (!ngx::Failed(result)) list->CopyResource(in.colour, s->output_texture);
  return nullptr;
}

}  // namespace aerolith::native
