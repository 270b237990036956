// The native renderer's settings. They are registered in the order of definition below, before main runs.
#include "native_renderer/native_renderer_settings.h"

namespace {
// Constant-initialised, so it is already valid when the definitions below run during static
// initialisation. They all pass it, so editing this string moves the whole group of settings to
// another category.
constexpr const char* kCategory = "Aerolith Native";
}  // namespace

// The wait is paid per draw, so it multiplies: 50 microseconds over 2,000 draws adds 100 ms to a
// frame. If the frame time grows by less than that, part of the wait was hidden behind other work.
ZIV_DEFINE_FLAG_INT32(kx_native_debug_spin_us, 0, kCategory,
                      "Debug: busy-wait this many microseconds in every native draw entry (timing bisection)");
ZIV_DEFINE_FLAG_INT32(kx_native_debug_resolve_mode, 0, kCategory,
                      "Debug bisection: 1 = resolves skip copies, 2 = resolves skip clears");
// This picks the frame for several flags below. kx_native_dump_after_pass,
// kx_native_dump_before_draw, kx_native_dump_vs, kx_native_watch_blue and
// kx_native_dump_before_resolve only refine what happens in that frame, so set this one together
// with them.
ZIV_DEFINE_FLAG_DOUBLE(kx_native_dump_frame_at_s, 0.0, kCategory,
                       "Debug: at this bench time, read back every native surface and resolve texture into "
                       "kx_native_dump_dir (.raw; tools/native_dump_to_png.py)");
// The default is -1 because 0 is a real pass index: kx_native_pass_mask gives pass 0 to draws
// outside any pass.
ZIV_DEFINE_FLAG_INT32(kx_native_dump_after_pass, -1, kCategory,
                      "Debug: with kx_native_dump_frame_at_s, dump at the end of this pass instead of at the end of "
                      "the frame");
ZIV_DEFINE_FLAG_STRING(kx_native_dump_dir, "", kCategory, "Directory for kx_native_dump_frame_at_s");
// N is an interval, so 3 rejects one visible frame in three, and 1 would reject them all and leave
// only the raster path on screen.
ZIV_DEFINE_FLAG_INT32(kx_native_debug_visible_rt_failure_interval, 0, kCategory,
                      "Diagnostic: reject every Nth visible DXR frame before tracing to verify same-frame raster "
                      "fallback");
// Skipped draws count too, so an index found in one run still points at the same draw after other
// debug flags start skipping draws. The count runs over the whole frame, unlike the per-pass index
// of kx_native_skip_draws.
ZIV_DEFINE_FLAG_INT32(kx_native_dump_before_draw, -1, kCategory,
                      "Debug: with kx_native_dump_frame_at_s, dump every native surface into kx_native_dump_dir "
                      "right before the Nth draw call (0-based, drawn or skipped) of that frame, prefixed d<N>_");
ZIV_DEFINE_FLAG_STRING(kx_native_dump_vs, "", kCategory,
                       "Debug: with kx_native_dump_frame_at_s, dump every native surface right before the first "
                       "draw using this vertex shader (hex container hash, files before_*) and right after it "
                       "(after_*)");
ZIV_DEFINE_FLAG_BOOL(kx_native_watch_blue, false, kCategory,
                     "Debug: with kx_native_dump_frame_at_s, read the HDR target back after every draw of one frame "
                     "and log the draws that change the number of blue-dash pixels in its lower part (slow)");
ZIV_DEFINE_FLAG_STRING(kx_native_debug_ps, "", kCategory,
                       "Debug: log the first float constants c0..c40 of draws using this pixel shader (hex "
                       "container hash)");
// The default lies at half of a 1280-pixel width and near the top, outside the lower part where
// kx_native_watch_blue counts pixels. The two therefore report on different areas unless this is
// moved.
ZIV_DEFINE_FLAG_STRING(kx_native_watch_xy, "640,50", kCategory,
                       "Debug: pixel x,y of the HDR target whose changes kx_native_watch_blue logs");
// Worked through: 0xFF000000 read as 2_10_10_10 has alpha bits 3 and blue bits 0x3F0. In 7e3 that
// blue is exponent 7 and mantissa 112, so (1 + 112/128) * 2^(7-3) = 30. An opaque black clear thus
// turns into very bright blue, which is why this takeover is an exception to
// kx_native_edram_reinterpret.
ZIV_DEFINE_FLAG_BOOL(kx_native_hdr_from_ldr_black, true, kCategory,
                     "When the HDR target takes over EDRAM last written as an 8888 surface, start it from black "
                     "(0,0,0,1) instead of reinterpreting the bits: the cleared 8888 value 0xFF000000 reads as 7e3 "
                     "(0,0,30,1), which distance-faded terrain blended into blue dashes along curbs");
ZIV_DEFINE_FLAG_BOOL(kx_native_debug_skip_reinterpret_draw, false, kCategory,
                     "Debug (wrong pixels): skip the full-screen draw of EDRAM reinterpretation to time its cost");
// Sharing loses nothing because the bits mean the same in both formats. At 1280x720, 35 copies
// touch about 32 million pixels a frame, and a kx_native_render_scale of 2 would make that four
// times as many.
ZIV_DEFINE_FLAG_BOOL(kx_native_merge_7e3_surfaces, true, kCategory,
                     "Share one host surface between the guest formats 2_10_10_10_FLOAT (3) and "
                     "2_10_10_10_FLOAT_AS_16_16_16_16 (12): they are the same 7e3 EDRAM encoding, and keeping two "
                     "surfaces cost a full-screen copy at every switch between them (~35 per frame)");
// The clock starts at the first swap, while kx_native_dump_frame_at_s uses bench time, so the same
// number in both flags can select different frames.
ZIV_DEFINE_FLAG_DOUBLE(kx_native_profile_frame_at_s, 0.0, kCategory,
                       "Debug: after this many seconds since the first swap, time every command of one frame on the "
                       "GPU (timestamp after each draw/resolve/clear) and log the cost per (vertex shader, pixel "
                       "shader) pair and per operation");
// The factors multiply: quality 4 with 0.75 gives 3 times 1024, or 3072 texels a side. Texel count
// follows the square, so 0.5 leaves a quarter of the texels to fill.
ZIV_DEFINE_FLAG_DOUBLE(kx_native_shadow_scale_mul, 1.0, kCategory,
                       "Multiplier on the shadow map resolution (shadow_quality x this); below 1 trades shadow "
                       "sharpness for GPU time");
// Format 0 is a real guest format (8_8_8_8), so -1 has to stand for no match. Comparing frame time
// with and without the flag leaves the cost of the draws themselves.
ZIV_DEFINE_FLAG_INT32(kx_native_debug_nodraw_format, -1, kCategory,
                      "Debug (wrong pixels): record every state of the draws that target this guest color format "
                      "but skip the draw call itself, to split state cost from draw cost");
ZIV_DEFINE_FLAG_BOOL(kx_native_ignore_pack, false, kCategory,
                     "Ignore the embedded shader pack (testing the runtime shader translator on a development "
                     "build)");
// Value 4 dumps before the fifth resolve, into files starting with r4_. The prefix differs from
// the d<N>_ of kx_native_dump_before_draw, so both dumps can share one directory.
ZIV_DEFINE_FLAG_INT32(kx_native_dump_before_resolve, -1, kCategory,
                      "Debug: with kx_native_dump_frame_at_s, dump every native surface into kx_native_dump_dir "
                      "right before the Nth resolve (0-based) of that frame, prefixed r<N>_ (for passes the game "
                      "does not name)");
ZIV_DEFINE_FLAG_DOUBLE(kx_native_trace_frame_at_s, 0.0, kCategory,
                       "Debug: log render target binds, clears and resolves of one frame after this many seconds");
// The path is fixed at startup, but the file may be created at any moment of the run. That makes
// it the trigger for a scene reached by hand, where kx_native_trace_frame_at_s and
// kx_native_trace_swap need the time or swap number in advance.
ZIV_DEFINE_FLAG_STRING(kx_native_trace_trigger_path, "", kCategory,
                       "Debug: trace one frame when this file exists; empty disables file polling")
    .lifecycle(ziv::cvar::Lifecycle::kRestart);
ZIV_DEFINE_FLAG_BOOL(kx_native_stacked_resolves, true, kCategory,
                     "Experimental D3D12 stacked color resolves via Texture3D; mip 0, one sample")
    .lifecycle(ziv::cvar::Lifecycle::kRestart);
ZIV_DEFINE_FLAG_INT32(kx_native_buffer_srv_cache, 4096, kCategory,
                      "Experimental D3D12 resident buffer SRV cache capacity (0 disables, max 8192)")
    .lifecycle(ziv::cvar::Lifecycle::kRestart);
// For example "0,3" keeps the draws outside any pass and those of pass 3. An empty list means all,
// so it cannot express none; kx_native_draws = false does that.
ZIV_DEFINE_FLAG_STRING(kx_native_pass_mask, "", kCategory,
                       "Debug: comma-separated pass indices whose draws are rendered natively (empty = all). Pass 0 "
                       "= draws outside any pass.");
ZIV_DEFINE_FLAG_BOOL(kx_native_buffer_cache_per_frame, false, kCategory,
                     "Debug: drop cached vertex/index buffers every frame (stale data bisection)");
ZIV_DEFINE_FLAG_BOOL(kx_native_ring_constants, true, kCategory,
                     "Debug: mirror GpuBeginShaderConstantF4 ring constants into the shadow");
// The index restarts in each pass, so "3:10-20" names draws of pass 3 only. It cannot be compared
// with the frame-wide number used by kx_native_dump_before_draw.
ZIV_DEFINE_FLAG_STRING(kx_native_skip_draws, "", kCategory,
                       "Debug: skip draws <pass>:<first>-<last> (per-frame draw index within the pass)");
ZIV_DEFINE_FLAG_INT32(kx_native_dump_swap, 0, kCategory,
                      "Debug: dump the frame presented by this guest swap number (see bench_screenshot_swaps)");
// kx_native_worker requires this flag, so turning it off to compare constant sources also affects
// threaded recording. Keep that in mind when reading timings.
ZIV_DEFINE_FLAG_BOOL(kx_native_pm4_mirror, true, kCategory,
                     "Take shader/fetch constants from the parsed command stream (GPU truth) instead of the XDK "
                     "device shadow");
// The fallback keeps every slot because preparing a texture too many only costs time, while
// leaving out one that a shader samples would give wrong pixels.
ZIV_DEFINE_FLAG_BOOL(kx_native_used_texture_mask, true, kCategory,
                     "Prepare only textures referenced by known guest shaders; unknown shaders and "
                     "diagnostic/host-variant paths retain all slots (restart required)")
    .lifecycle(ziv::cvar::Lifecycle::kRestart);
// An answer from VirtualQuery can be out of date by the time the copy runs, since another thread
// may change the mapping in between. A checked read joins the test to the access itself.
ZIV_DEFINE_FLAG_BOOL(kx_native_pm4_bounded_reads, true, kCategory,
                     "Copy live PM4 constant sources with bounded checked reads instead of VirtualQuery validation "
                     "(D3D12, restart required; false = legacy path)");
// It covers the same ground as kx_native_pm4_bounded_reads, kx_native_shared_staging and
// kx_native_resolve_identity_cache, so look at the values of both when isolating one of these
// techniques.
ZIV_DEFINE_FLAG_BOOL(kx_native_cpu_bundle, true, kCategory,
                     "Experiment: combine verified texture tracking, bounded PM4 reads, CPU upload staging and "
                     "complete resolve reuse (D3D12, restart required)");
ZIV_DEFINE_FLAG_BOOL(kx_native_shared_staging, true, kCategory,
                     "Assemble shared constants in CPU memory before one upload (restart required)");
ZIV_DEFINE_FLAG_BOOL(kx_native_resolve_identity_cache, true, kCategory,
                     "Keep resolve allocation variants by complete identity (restart required)");
ZIV_DEFINE_FLAG_BOOL(kx_native_packet_check, false, kCategory,
                     "Development: decode captured neutral render packets alongside D3D12; reports capture errors "
                     "and does not select Vulkan");
// At 60 swaps a second the default captures one frame about every two seconds, which keeps the
// cost of copying and decoding packets away from most frames.
ZIV_DEFINE_FLAG_INT32(kx_native_packet_check_every, 120, kCategory,
                      "Development: capture one frame every N swaps (1 captures every frame)");
// SNORM cannot hold anything beyond one: a stored 1.5 comes back as 1.0, where the float surface
// keeps it. Passes that write larger values lose them.
ZIV_DEFINE_FLAG_BOOL(kx_native_fixed16_snorm, false, kCategory,
                     "Experiment: store EDRAM k_16_16_16_16 render targets as SNORM (clamp to [-1, 1]) instead of "
                     "float");
// Base 0 is a valid EDRAM address, hence -1 for off. Only the first bind of a frame clears, so
// depth written later in that frame survives when the surface is bound again.
ZIV_DEFINE_FLAG_INT32(kx_native_exp_alias_depth_base, -1, kCategory,
                      "Experiment: clear the depth surface at this EDRAM base at its first bind each frame");
ZIV_DEFINE_FLAG_DOUBLE(kx_native_exp_alias_depth_value, 0.0, kCategory,
                       "Experiment: depth value for kx_native_exp_alias_depth_base");
// For example <hash>:5:1,0,0,1 sets c5 to (1, 0, 0, 1). Logging the shader with kx_native_debug_ps
// first shows the values of c0 to c40 and helps to find the register.
ZIV_DEFINE_FLAG_STRING(kx_native_debug_ps_const, "", kCategory,
                       "Debug: override a pixel shader constant, <ps hash>:<reg>:<x>,<y>,<z>,<w>");
// This deals with ranges whose old contents are lost, and kx_native_edram_alias_alpha supplies the
// alpha of the cleared color surfaces. Where the newer bits can be carried over,
// kx_native_edram_reinterpret describes the other treatment.
ZIV_DEFINE_FLAG_BOOL(kx_native_edram_aliasing, true, kCategory,
                     "Clear host surfaces whose EDRAM range was overwritten by another surface since their last use "
                     "(no cross-frame feedback through aliased EDRAM)");
// Taken literally, a (0,0) destination would put each such tile in the top-left corner of the
// texture, the later one over the earlier. Keeping the screen position lets the tiles join into
// one image.
ZIV_DEFINE_FLAG_BOOL(kx_native_tile_resolve_in_place, true, kCategory,
                     "Tiling resolves with a (0,0) destination into a full-screen texture keep the tile at its "
                     "screen position");
ZIV_DEFINE_FLAG_STRING(kx_native_dump_texture_addr, "", kCategory,
                       "Debug: write the decoded texture at this physical base (hex) as DDS into kx_native_dump_dir "
                       "whenever it is (re)created");
ZIV_DEFINE_FLAG_BOOL(kx_native_gamma_ramp, true, kCategory,
                     "Apply the guest display gamma ramp when presenting the front buffer");
ZIV_DEFINE_FLAG_INT32(kx_native_trace_swap, 0, kCategory, "Debug: trace the frame presented by this guest swap number");
ZIV_DEFINE_FLAG_BOOL(kx_native_debug_no_present, false, kCategory,
                     "Debug: render natively but never refresh the presenter's guest output");
// D3D12 does not order work between queues by itself. Any resource shared with another queue needs
// a fence between its last write there and its first use here.
ZIV_DEFINE_FLAG_BOOL(kx_native_own_queue, true, kCategory, "Native renderer submits on its own D3D12 direct queue");
ZIV_DEFINE_FLAG_STRING(kx_native_skip_ps, "", kCategory,
                       "Debug: skip draws using this pixel shader (hex container hash)");
ZIV_DEFINE_FLAG_DOUBLE(kx_native_edram_alias_alpha, 0.0, kCategory,
                       "Alpha written into color surfaces whose EDRAM was clobbered by aliasing");
// The limit to 32bpp lets each pixel's bits map to exactly one pixel of the other format. Without
// the transfer, a pass that reads EDRAM through a second format would see what that surface held
// before.
ZIV_DEFINE_FLAG_BOOL(kx_native_edram_reinterpret, true, kCategory,
                     "Surfaces sharing an EDRAM base with a newer surface of another 32bpp format take its bits "
                     "(reinterpreted) instead of keeping stale contents");
// A watch covers a whole memory page, so a write to unrelated data on the same page also triggers
// a check. That costs time but does no harm; a missed write would leave an old texture on screen.
ZIV_DEFINE_FLAG_BOOL(kx_native_texture_watch, true, kCategory,
                     "Revalidate textures only after guest writes (page write watches) instead of hashing them "
                     "every frame");
// The price of the back-off is delay: a change that no watch reports may show up to 8 frames late,
// about 270 ms at 30 frames a second.
ZIV_DEFINE_FLAG_BOOL(kx_native_texture_hash_backoff, true, kCategory,
                     "Back off hashing of unchanged small textures to 8 frames; physical writes and untracked "
                     "dynamic textures get prompt checks");
// In mode 2 the top bit of the descriptor index carries the request for the curve, so index 5 is
// passed as 0x80000005. Real indices must stay below 2^31, and the shader has to strip the bit
// before indexing.
ZIV_DEFINE_FLAG_INT32(kx_native_texture_gamma, 2, kCategory,
                      "Xenos gamma textures (fetch sign = GAMMA): 0 = raw, 1 = sRGB views, 2 = Xenos "
                      "piecewise-linear curve in the shader (descriptor index bit 31)");
// The guest may overwrite its state as soon as a call returns, so whatever the worker needs must
// be captured on the guest thread before the draw is handed over.
ZIV_DEFINE_FLAG_BOOL(kx_native_worker, true, kCategory,
                     "Record D3D12 commands on a worker thread (guest threads only capture state; requires "
                     "kx_native_pm4_mirror)");
// Only useful with kx_native_worker. Two frames then overlap, so the worker must not depend on
// guest memory that the next frame may already be rewriting.
ZIV_DEFINE_FLAG_BOOL(kx_native_worker_lag, true, kCategory,
                     "Let the recording worker finish a frame while the guest starts the next one");
// Skipping is acceptable only where the next frame draws the same thing again. A pass that runs
// once and whose result is kept would lose that draw for good, so such passes wait for the
// compile.
ZIV_DEFINE_FLAG_BOOL(kx_native_async_pipelines, true, kCategory,
                     "Pipelines missing from the cache compile in the background for passes the game redraws every "
                     "frame (scene geometry, shadows, transparents): the draw is skipped for a few frames instead "
                     "of stalling. Other passes wait (EXP-053)");
// Coverage needs several samples per pixel: with 4 samples an alpha of 0.5 covers about 2 of them.
// kx_native_msaa_samples defaults to 1, so at the defaults there is no such target to act on.
ZIV_DEFINE_FLAG_BOOL(kx_native_alpha_to_coverage, true, kCategory,
                     "Xenos alpha to mask (RB_COLORCONTROL) as host alpha to coverage on MSAA targets");
ZIV_DEFINE_FLAG_STRING(kx_native_debug_vs, "", kCategory,
                       "Debug: log streams, vertex range and first/last vertices of draws using this vertex shader "
                       "(hex container hash)");
ZIV_DEFINE_FLAG_INT32(kx_native_debug_vb_addr, 0, kCategory,
                      "Debug: log plans and first vertices of draws using this vertex buffer base");
// The guest puts the centre of pixel 0 at 0.0, the host at 0.5. Without the shift, geometry lands
// half a pixel off and full-screen copies sample between texels, which blurs them.
ZIV_DEFINE_FLAG_BOOL(kx_native_half_pixel_offset, true, kCategory,
                     "Emulate Xenos D3D pixel centers (PA_SU_VTX_CNTL) with a half-pixel viewport shift");
ZIV_DEFINE_FLAG_STRING(kx_native_ab_swaps, "", kCategory,
                       "A/B: comma-separated guest swap numbers whose native output is dumped "
                       "(s<swap>_output_1280x720.raw in kx_native_dump_dir)");
ZIV_DEFINE_FLAG_BOOL(kx_native_scissor, true, kCategory,
                     "Apply the guest window/screen scissor (outside predicated tiling)");
ZIV_DEFINE_FLAG_INT32(kx_native_debug_texture_format, -1, kCategory,
                      "Debug: log every created texture of this Xenos format");
// If a geometry glitch vanishes with this on, a write to the buffer escaped the Unlock tracking.
// kx_native_buffer_cache_per_frame tests the cached buffers instead.
ZIV_DEFINE_FLAG_BOOL(kx_native_debug_buffers_always_dirty, false, kCategory,
                     "Debug: re-upload every draw's vertex/index range (ignores Unlock tracking)");
ZIV_DEFINE_FLAG_BOOL(kx_native_debug_clears, false, kCategory, "Debug: log resolve depth clears");
ZIV_DEFINE_FLAG_BOOL(kx_native_debug_no_ztest, false, kCategory, "Debug: disable all depth tests");
// The factor applies to each axis, so the pixel count grows with its square: 0.75 gives 960x540,
// and the upper limit of 4 gives 5120x2880, 16 times the pixels of 720p.
ZIV_DEFINE_FLAG_DOUBLE(kx_native_render_scale, 1.0, kCategory,
                       "D3D12 internal resolution multiplier of 720p (0.5 = 360p, 0.75 = 540p, 1 = 720p, 1.5 = "
                       "1080p, 2 = 1440p)")
    .range(0.5, 4)
    .lifecycle(ziv::cvar::Lifecycle::kRestart);
ZIV_DEFINE_FLAG_BOOL(kx_native_temporal_probe, false, kCategory,
                     "Diagnose missing D3D12 temporal inputs for future DLSS/RT (no visual effect)");
// Zero removes the distance limit; it does not remove the instances. Expect it to be the most
// expensive setting.
ZIV_DEFINE_FLAG_DOUBLE(kx_rt_instance_range, 2100.0, kCategory,
                       "Ray tracing takes the city's instanced copies within this distance of the camera (0 = all)");
ZIV_DEFINE_FLAG_INT32(kx_rt_dump_obj_swap, 0, kCategory,
                      "Debug: at this guest swap, write the ray-traced geometry captured in that frame (world "
                      "space, from guest memory) to kx_native_dump_dir/rt_city.obj");
// Too small an offset lets a surface shadow itself in speckles; too large a one starts the ray
// beyond thin or touching occluders, so contact shadows disappear.
ZIV_DEFINE_FLAG_DOUBLE(kx_rt_shadow_bias, 0.5, kCategory,
                       "Ray-traced shadows: start offset of the shadow ray towards the sun (world units), against "
                       "the ray hitting the surface it starts on")
    .range(0, 50);
// kx_rt_shadow_debug_cycle steps this value while it is on, so a mode set by hand does not last
// then.
ZIV_DEFINE_FLAG_INT32(kx_rt_shadow_debug, 0, kCategory,
                      "Ray-traced debug view: 0 = off, 1 = receivers paint their world position as a 10-unit grid, "
                      "2 = ray-traced sun visibility, 4 = distance to the nearest occluder, 6/7/8 = reflection "
                      "colour / hit path / hit-miss")
    .range(0, 10);
// With the default, a pixel whose first 2 rays agree stops there, while one in the penumbra goes
// on to 16 with High or 8 with Low. Raising the value therefore costs time mainly along soft
// shadow edges.
ZIV_DEFINE_FLAG_INT32(kx_rt_shadow_rays, 16, kCategory,
                      "Ray-traced shadows: rays per pixel over the sun's disc with High softness (Low uses at most "
                      "8; 2 go first and the rest only where they disagree)")
    .range(1, 32);
ZIV_DEFINE_FLAG_DOUBLE(kx_rt_sun_angle, 0.53, kCategory,
                       "Ray-traced shadows: angular diameter of the sun in degrees with Low softness (High doubles "
                       "it)")
    .range(0, 10);
// With 24 a frame, 100 new meshes take five frames: four full ones and a last one of 4. The lower
// bound of 4 keeps the backlog moving; until a mesh is built, rays cannot hit it.
ZIV_DEFINE_FLAG_INT32(kx_rt_builds_per_frame, 24, kCategory,
                      "Ray-traced scene: new meshes built per frame (bottom-level structures); the rest wait for "
                      "the next frames")
    .range(4, 256);
// Turning it off makes leaf cards and fences solid for rays, so they cast the shadow of their
// whole polygon.
ZIV_DEFINE_FLAG_BOOL(kx_rt_alpha_test, true, kCategory,
                     "Ray-traced scene: alpha-tested geometry (tree leaves, fences) lets rays through where its "
                     "colour texture's alpha fails the game's test");
ZIV_DEFINE_FLAG_BOOL(kx_rt_full_scene, false, kCategory,
                     "Ray-traced scene: static world geometry that does not receive the sun shadow (cars, props, "
                     "far lit buildings, foliage) is captured too, not only the shadow receivers");
ZIV_DEFINE_FLAG_INT32(kx_rt_full_scene_hide_swap, 0, kCategory,
                      "Debug A/B: on this swap the ray-traced scene renders without the kx_rt_full_scene geometry");
// With a hide swap of 500 and a period of 100, swaps 500, 600, 700 and so on omit the geometry,
// which gives repeated pairs to compare in one run.
ZIV_DEFINE_FLAG_INT32(kx_rt_ab_period, 0, kCategory,
                      "Debug A/B: repeat the kx_rt_full_scene_hide_swap swap every N swaps (0 = once)");
ZIV_DEFINE_FLAG_STRING(kx_rt_ab_vs, "", kCategory,
                       "Debug A/B: on the A/B swaps leave out only the geometry of these vertex shaders (hex)");
ZIV_DEFINE_FLAG_BOOL(kx_rt_reflection_palette, true, kCategory,
                     "Ray-traced reflections: the city buildings' palette colours");
ZIV_DEFINE_FLAG_DOUBLE(kx_rt_reflection_bump, 0.15, kCategory,
                       "Ray-traced reflections: how much of the surface's normal map bends the reflection ray (0 = "
                       "a mirror from the smooth surface, 1 = the game's bumped direction)")
    .range(0, 1);
ZIV_DEFINE_FLAG_BOOL(kx_rt_reflection_detail, false, kCategory,
                     "Ray-traced reflections: sample the hit material's colour texture at its UV instead of its "
                     "mean colour (experimental)");
ZIV_DEFINE_FLAG_BOOL(kx_rt_shadows_replace, true, kCategory,
                     "With RT shadows: the sun shadow comes from the ray-traced scene instead of the game's "
                     "cascades (false = cascades only, for comparison)");
ZIV_DEFINE_FLAG_STRING(kx_rt_debug_modes, "0,2,4", kCategory,
                       "Measurement: the debug modes kx_rt_shadow_debug_cycle steps through");
// With N = 60 and the default list, modes 0, 2 and 4 run for 60 frames each and the cycle repeats
// after 180 frames.
ZIV_DEFINE_FLAG_INT32(kx_rt_shadow_debug_cycle, 0, kCategory,
                      "Measurement: every N frames step kx_rt_shadow_debug through kx_rt_debug_modes (0 = off)")
    .range(0, 100000);
ZIV_DEFINE_FLAG_INT32(kx_native_rt_capture_swap, 0, kCategory,
                      "Extract audited post-VS world triangles on this guest swap for DXR validation (0=off)");
ZIV_DEFINE_FLAG_STRING(kx_native_rt_capture_trigger_path, "", kCategory,
                       "Extract audited post-VS world triangles once after this file appears (diagnostic, "
                       "empty=off)");
ZIV_DEFINE_FLAG_BOOL(kx_native_camera_candidate_probe, false, kCategory,
                     "Diagnose gViewProjectionXform VS c0 on city draws (no visual effect)");
ZIV_DEFINE_FLAG_INT32(kx_native_surface_probe_swap, 0, kCategory,
                      "Diagnose D3D12 render-target/depth draw sequence near this guest swap (0 disables)")
    .lifecycle(ziv::cvar::Lifecycle::kRestart);
// The multiplier is per side, so 4 means 16 times the texels of the original map.
// kx_native_shadow_scale_mul is applied on top of it.
ZIV_DEFINE_FLAG_INT32(kx_native_shadow_quality, 1, kCategory,
                      "Shadow map resolution multiplier (1 = original 1024, 2 = 2048, 4 = 4096)")
    .range(1, 4);
// Here 0 and 1 are not neighbours in cost: 0 follows the game's 4x and 1 turns multisampling off.
// By the figures given, off saves about 4.5 ms, or 13 percent of the frame.
ZIV_DEFINE_FLAG_INT32(kx_native_msaa_samples, 1, kCategory,
                      "MSAA samples for the surfaces the game multisamples (0 = game's 4x, 1 = off, 2, 4, 8; "
                      "launcher: Off / 4x / 8x). Only the 640x640 shadow map is multisampled in the scene; at 4x it "
                      "cost ~7 ms of a ~35 ms GPU frame, off it costs ~2.5 ms")
    .range(0, 8);
// The factor was 1280/1024 = 1.25 for a 1024-wide scene; at a scene width of 1280 it is 1, so the
// flag changes nothing.
ZIV_DEFINE_FLAG_BOOL(kx_native_full_scene_resolution, true, kCategory,
                     "Scale scene surfaces by output width / game_profile kSceneWidth (Varek rendered 1024x576 "
                     "stretched to 1280x720; KX renders 1280x720, so no effect)");
ZIV_DEFINE_FLAG_BOOL(kx_native_foliage_antialiasing, false, kCategory,
                     "Alpha-tested foliage/grilles use alpha-to-coverage with the game's MSAA (antialiased, "
                     "mip-corrected leaf edges) instead of a hard alpha test");
ZIV_DEFINE_FLAG_BOOL(kx_native_ambient_occlusion, false, kCategory, "Screen-space ambient occlusion on the 3D scene");
ZIV_DEFINE_FLAG_BOOL(kx_native_ssao_debug, false, kCategory, "Debug: replace the scene with the SSAO term");
ZIV_DEFINE_FLAG_DOUBLE(kx_native_ssao_radius, 0.5, kCategory, "SSAO sampling radius in world units");
ZIV_DEFINE_FLAG_DOUBLE(kx_native_ssao_intensity, 0.8, kCategory, "SSAO strength (0-1)");
ZIV_DEFINE_FLAG_DOUBLE(kx_native_ssao_fade_distance, 40.0, kCategory,
                       "SSAO fades out towards this distance from the camera (world units)");
ZIV_DEFINE_FLAG_BOOL(kx_native_soft_particles, false, kCategory,
                     "Soft particles: blended effects fade near the geometry behind them");
ZIV_DEFINE_FLAG_DOUBLE(kx_native_soft_particle_distance, 0.4, kCategory, "Soft particle fade distance in world units");
ZIV_DEFINE_FLAG_INT32(kx_native_shadow_smoothing, 0, kCategory,
                      "Shadow edge smoothing: 0 = off (original), 1 = on (per-pixel rotated PCF), 2 = softer (wider "
                      "kernel)")
    .range(0, 2);
// At the default kx_native_render_scale of 1 this has nothing to do. When magnified, bilinear
// filtering shows the texel grid as creases, most visibly in soft glows.
ZIV_DEFINE_FLAG_BOOL(kx_native_smooth_effects, true, kCategory,
                     "Above the original resolution, magnify small textures of blended effects (particles, glows) "
                     "with a smooth cubic filter instead of bilinear");
// To keep the HUD sharp the filter has to run after the 3D image is finished and before the HUD is
// drawn over it.
ZIV_DEFINE_FLAG_BOOL(kx_native_fxaa, false, kCategory,
                     "FXAA post-process antialiasing on the 3D image (the HUD stays sharp)");
ZIV_DEFINE_FLAG_INT32(kx_native_bloom_quality, 1, kCategory,
                      "Resolution multiplier of small post-process targets (bloom): 1 = original, 2, 4")
    .range(1, 4);
ZIV_DEFINE_FLAG_INT32(kx_native_anisotropic_filtering, -1, kCategory,
                      "Anisotropic filtering for filtered textures (-1 = game, 1 = off, 2, 4, 8, 16)")
    .range(-1, 16);
// The salt changes the root signature and with it the driver's cache key. A value used before may
// hit the cache again, so choose a new N for each cold run. 32 constants take half of the 64
// dwords a D3D12 root signature may hold.
ZIV_DEFINE_FLAG_INT32(kx_native_debug_rs_salt, 0, kCategory,
                      "Debug: add an unused root constant block of N dwords (1-32) so every pipeline misses the "
                      "driver's shader cache (cold-start stutter tests)");
ZIV_DEFINE_FLAG_BOOL(kx_native_debug_disable_driver_shader_cache, false, kCategory,
                     "Debug: disable the driver's shader cache (simulates a first run; needs Windows developer "
                     "mode)");
// It works together with kx_native_async_pipelines: a pipeline already built at startup is not
// missing at its first draw, so that draw is neither skipped nor delayed.
ZIV_DEFINE_FLAG_BOOL(kx_native_pipeline_cache, true, kCategory,
                     "Precompile the known pipelines at startup and record new ones (aerolith_pipelines.bin) "
                     "against shader-compilation stutter");
// A separate committed buffer gets a heap of its own, and creating it can stall the frame. Buffers
// placed in a shared heap still start on 64 KB boundaries, so very small ones waste space.
ZIV_DEFINE_FLAG_BOOL(kx_native_buffer_heap_pool, true, kCategory,
                     "Place native vertex/index buffers in shared heaps to reduce allocation stalls");
// At quality 1 both grids coincide. At 2 a guest texel spans 2x2 host texels, so the guest-texel
// kernel reaches twice as many host texels per side.
ZIV_DEFINE_FLAG_INT32(kx_native_shadow_pcf_mode, 0, kCategory,
                      "Debug: shadow atlas PCF at shadow_quality > 1 (0 = kernel on the host texel grid, 1 = "
                      "EXP-038 guest-texel kernel)");
// Draining the pipeline after every draw removes the overlap between draws, so frame times
// measured with this on say nothing about normal speed.
ZIV_DEFINE_FLAG_BOOL(kx_native_gpu_breadcrumbs, false, kCategory,
                     "Debug: GPU hang breadcrumbs (a pipeline-draining marker write after every draw; enable only "
                     "to diagnose GPU hangs)");
ZIV_DEFINE_FLAG_BOOL(kx_native_gpu_pass_timing, false, kCategory,
                     "Debug: log GPU time per render pass (timestamp queries at pass changes)");
ZIV_DEFINE_FLAG_BOOL(kx_native_gpu_timestamps, false, kCategory,
                     "Collect frame GPU timestamps/readbacks for diagnostics (disabled by default)");
ZIV_DEFINE_FLAG_BOOL(kx_native_msaa, true, kCategory, "Create host render targets with the guest's MSAA sample count");
// kx_native_ab_swaps chooses which of these offscreen frames are written out, since nothing native
// reaches the screen in this mode.
ZIV_DEFINE_FLAG_BOOL(kx_native_ab_mode, false, kCategory,
                     "A/B validation: Xenos keeps rendering and presenting; the native renderer renders the same "
                     "frames offscreen (dumps only)");
ZIV_DEFINE_FLAG_BOOL(kx_native_flip_winding, false, kCategory, "Debug: invert front-face winding");
ZIV_DEFINE_FLAG_BOOL(kx_native_draws, true, kCategory, "Native renderer: issue draws (debug bisection)");
ZIV_DEFINE_FLAG_BOOL(kx_native_resolves, true, kCategory, "Native renderer: perform resolves (debug bisection)");
// The default is relative to the executable, not to the working directory, so moving the binary to
// another folder depth breaks the lookup while starting it from elsewhere does not.
ZIV_DEFINE_FLAG_STRING(kx_native_shader_dir, "", kCategory,
                       "Directory with the offline shader corpus DXIL (<hash>.vs.dxil / .ps.dxil); default: "
                       "<exe>/../../../../artifacts/shaders/dxil");
