/*
 * Records a frame's packets into a Vulkan command buffer: draws, clears, resolves and pass
 * markers. BeginFrame sets the command buffer and serial that RecordPacket checks, EndFrame closes
 * the last render pass, and Retire drops what finished submissions used. A draw first gets its
 * buffers, shaders, targets, textures, constants and pipeline, and only then are its own commands
 * recorded. The render pass can stay open for further draws on the same targets; work that needs a
 * barrier ends it, which also forgets the remembered bound state. Resolves leave their textures in
 * a table by guest page, where later draws and the front buffer lookup find them.
 */
#include "graphics/vulkan/game_renderer.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "graphics/vulkan/decoded_texture_upload.h"
#include "graphics/vulkan/rectangle_expansion.h"
#include "native_renderer/capture/texture_capture.h"
#include "native_renderer/capture/texture_decoding.h"
#include "native_renderer/d3d12/constant_upload.h"
#include "native_renderer/d3d12/draw_preparation.h"
#include "native_renderer/diagnostics/frame_timeline.h"
#include "native_renderer/diagnostics/guest_cpu_profile.h"
#include "native_renderer/shaders/shader_registry.h"

namespace aerolith::graphics::vulkan {

// The returned function keeps no state between calls. A failed decode returns before out is
// touched.
TextureDecoder CapturedTextureDecoder() {
  // The decoded texture passes the texture mods (replacement, dump, tag) before the upload takes it.
  return [](const native::TextureCapture& capture, LinearTexture& out, std::string& error) {
    native::DecodedTexture decoded;
    if (!native::DecodeTexture(capture, decoded, &error)) return false;
    out = ToLinearTexture(std::move(decoded));
    return true;
  };
}
namespace {

constexpr const char* kOp = "Game renderer";
// Vertex and index uploads of one draw are both named by its serial, so the top bits keep them
// apart: serial 5 gives 0x8000000000000005 for inline vertices and 0xC000000000000005 for indices.
constexpr uint64_t kInlineIdBit = 0x8000000000000000ull;
constexpr uint64_t kIndexIdBits = 0xC000000000000000ull;
// Wraps to 0xFFFFFFFFFFFFFFFB, at the very top of the id range, far from the ids that small draw
// serials produce.
constexpr uint64_t kDummyStreamId = uint64_t(-5);

// A function-local static is built at first use, so the order in which static objects start up
// does not matter. All renderers of the process add to it.
std::atomic<uint64_t>& DrawCounter() {
  static std::atomic<uint64_t> draws{0};
  return draws;
}

bool Fail(Error& error, const char* message) {
  SetError(error, kOp, message);
  return false;
}

// More entries than this in the storage reuse table: the ones whose texture or capture has gone are dropped.
constexpr size_t kStorageReusePrune = 2048;

// The address-independent fields of a fetch constant: fetch constants that differ only in how they sample share
// one upload of the same capture.
std::array<uint32_t, 6> StorageReuseKey(const FetchConstant& fetch) {
  // Dropped are bits 0 and 10 to 18 of word 0, bits 19 to 27 of word 3, and bits 0, 1 and 12 to 21
  // of word 4. Words 1, 2 and 5 stay whole. The guest page comes from word 1, so textures at
  // different pages never share a key.
  std::array<uint32_t, 6> key = fetch;
  key[0] &= 0xFFF803FEu;
  const uint64_t words = (uint64_t(key[4]) << 32 | key[3]) & 0xFFC00FFCF007FFFFull;
  key[3] = uint32_t(words);
  key[4] = uint32_t(words >> 32);
  return key;
}

// A stage's constant page as the draw binds it: its own copy, else the shared page, else zeros.
const uint8_t* StagePage(const std::shared_ptr<const ShaderConstants>& own,
                         const std::shared_ptr<const ShaderConstants>& shared) {
  // Static, so the pointer to the zero page outlives the call. The other two results are valid
  // only while the draw keeps its constants.
  static const ShaderConstants zero{};
  return own ? own->data() : shared ? shared->data() : zero.data();
}

}  // namespace

uint64_t RecordedGameDraws() { return DrawCounter().load(std::memory_order_relaxed); }

// Only the valid flags fall. The old values stay behind them, so a value may be compared only
// after its flag was tested. The enabled switch is left as it is.
void GameRenderer::StateFilter::Forget() {
  viewportValid = scissorValid = blendValid = stencilValid = setsValid = indexValid = false;
  streamValid.fill(false);
}

// The variable turns the filter off, so the sense is reversed: unset, empty or "0" keeps it on,
// and any other text, even "false", switches it off.
bool StateFilterOn(const char* noStateFilter) {
  return !noStateFilter || noStateFilter[0] == '\0' || std::strcmp(noStateFilter, "0") == 0;
}

GameRenderer::GameRenderer(Context& context, ShaderProvider shaders, TextureDecoder decoder, AliasOptions alias)
    : context_(context),
      shaders_(std::move(shaders)),
      decoder_(std::move(decoder)),
      tracker_(context.dispatch),
      resources_(context),
      targets_(context, tracker_),
      depth_(context),
      descriptors_(context),
      pipelines_(context),
      alias_(alias) {
  // Static locals read the environment once per process: the first renderer built fixes these
  // switches for all later ones.
  static const bool filter = StateFilterOn(std::getenv("KX_VULKAN_NO_STATE_FILTER"));
  static const bool check = native::SwitchTextIsOn(std::getenv("KX_VULKAN_CHECK_ALIASES"));
  static const bool bankCache = native::SwitchTextIsOn(std::getenv("KX_VULKAN_CONSTANT_BANK_CACHE"));
  static const bool storageReuse = native::SwitchTextIsOn(std::getenv("KX_NATIVE_TEXTURE_STORAGE_REUSE"));
  filter_.enabled = filter;
  checkAliases_ = check;
  // No layout transition may land inside the frame's open pass.
  tracker_.preBarrier = [this](VkCommandBuffer cmd) {
    // Only a barrier in the frame's own command buffer ends the pass; one recorded into a separate
    // upload buffer leaves it open. The hook captures this, so the renderer must stay at its
    // address.
    if (cmd == activeFrame_) EndOpenPass();
  };
  // The bank cache compares pages under the masks of constants the shaders use, so it needs those
  // masks enabled as well.
  constantBankCache = bankCache && native::IsUsedConstantMaskEnabled();
  textureStorageReuse = storageReuse;
}

// Charges the time since the previous mark to the bucket. With a start at 100, a mark at 130 and
// one at 150, the first bucket gets 30 and the second 20. A draw that returns early leaves its
// last stretch uncharged, because the next packet sets a new start.
void GameRenderer::Mark(uint32_t bucket) {
  if (!profile) return;
  const uint64_t now = uint64_t(native::GetSteadyNs());
  profiled.ns[bucket] += now - profileMark_;
  profileMark_ = now;
}

GameRenderer::~GameRenderer() {
  // The resolve textures and views unregister from the tracker as they go: they go before it.
  openPass_.reset();
  resolved_.clear();
  views_.clear();
}

// Chooses between two ways of binding for the renderer's whole life: descriptor sets built per
// draw, or a global heap reached through a pushed reference. Later code tells them apart by
// whether global_ is set.
bool GameRenderer::Initialize(const std::filesystem::path& pipelineCache, Error& error, bool globalResources) {
  if (!globalResources) {
    if (!descriptors_.Initialize(error)) return false;
    return pipelines_.Open(descriptors_.layouts(), pipelineCache, error, 1);
  }
  auto bindings = std::make_unique<GlobalDrawBindings>(context_);
  if (!bindings->Initialize(error)) return false;
  std::filesystem::path path = pipelineCache;
  // The two ways use different pipeline layouts, so each gets its own cache file. An empty path
  // must stay empty and not turn into a file named ".global".
  if (!path.empty()) path += ".global";
  const VkDescriptorSetLayout layout = bindings->heap().layout();
  if (!pipelines_.Open(std::span(&layout, 1), path, error, 2)) return false;
  bindings->SetProfiling(profile);
  // Assigned last, so a failure above leaves global_ null.
  global_ = std::move(bindings);
  return true;
}

// Must come before the frame's first packet. upload may be null; then the pass is ended after each
// draw, as ReplayDraw does at its end.
bool GameRenderer::BeginFrame(VkCommandBuffer frame, uint64_t serial, Error& error, VkCommandBuffer upload) {
  cutOff_ = false;
  passWidth_ = passHeight_ = 0;
  draws = pendingDraws = failedDraws = clears = aliasViolations = 0;
  openPass_.reset();  // the command buffer is new: nothing to end
  // A new command buffer inherits no bound state. Anything still remembered from the last one
  // would make a needed bind be skipped.
  lastPipeline_ = VK_NULL_HANDLE;
  lastGlobalSet_ = VK_NULL_HANDLE;
  filter_.Forget();
  // Makes BindTextures ask for the view of a resolved texture again at its first use in the frame.
  views_.clear();
  // An entry with either weak pointer expired can never match again. The sweep does not cap the
  // table: entries whose texture and capture both live are kept beyond 2048.
  if (storageReuse_.size() > kStorageReusePrune) {
    std::erase_if(storageReuse_, [](const auto& entry) {
      return entry.second.texture.expired() || entry.second.capture.expired();
    });
  }
  if (!resources_.BeginSubmission(frame, serial, error, upload) || !targets_.BeginSubmission(frame, serial, error)) {
    return false;
  }
  // From here the tracker's hook and RecordPacket accept this command buffer. The uploads below
  // already run with it set.
  activeFrame_ = frame;
  serial_ = serial;
  split_.Reset();
  separateUploads_ = upload != VK_NULL_HANDLE;
  // Done once per renderer. The flag is set only after both steps worked, so a failed attempt is
  // repeated at the next frame.
  if (!dummyUploaded_) {
    if (!resources_.EnsureDummyResources(error)) return false;
    const float dummy[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    if (!resources_.UploadBuffer(kDummyStreamId, std::span(reinterpret_cast<const uint8_t*>(dummy), 16), 1, error)) {
      return false;
    }
    dummyUploaded_ = true;
  }
  if (global_ && !global_->BeginSubmission(resources_, serial, error)) return false;
  error.Reset();
  return true;
}

// Refuses packets before BeginFrame, after EndFrame and for another command buffer. A standard
// exception thrown below becomes an error with code -3 and counts as a failed draw, so it does not
// reach the caller.
bool GameRenderer::RecordPacket(const RenderPacket& packet, VkCommandBuffer frame, Error& error) {
  error.Reset();
  if (!frame || frame != activeFrame_ || serial_ == 0) {
    return Fail(error, "Packet command buffer differs from active submission");
  }
  dump_.current = dump_.packetCounter++;
  if (dump_.armed) DumpPacketLine(packet);
  try {
    if (packet.index() == 0) {
      const DrawPacketOwner& draw = std::get<0>(packet);
      if (!draw) {
        ++failedDraws;
        return Fail(error, "Packet has empty draw payload");
      }
      const bool ok = ReplayDraw(*draw, nullptr, error);
      // Code 1 is what ReplayDraw sets for a shader still being compiled. It has counted that draw
      // in pendingDraws already, so it must not count as failed too.
      if (!ok && error.code != 1) ++failedDraws;
      return ok;
    }
    if (profile) profileMark_ = uint64_t(native::GetSteadyNs());
    // Clears and resolves are recorded outside a render pass, so every packet that is not a draw
    // ends the open one, even a bare marker.
    EndOpenPass();
    bool ok = true;
    switch (packet.index()) {
      case 1: {
        const ClearPacket* chosen = &std::get<1>(packet);
        ClearPacket halved;
        // A negative half means that no split view is active. MapClear changes the clear it is
        // given and the packet is const, so a copy is made, but only for a split.
        if (split_.half() >= 0) {
          halved = *chosen;
          split_.MapClear(halved);
          chosen = &halved;
        }
        const ClearPacket& clear = *chosen;
        // Bits 0 to 3 of the flags name the colour targets and 0x30 the depth target; an identity
        // of 0 means no target. Flags 0x31 with no colour target but a depth target still count as
        // bound.
        bool bound = (clear.flags & 0x30) && clear.depthTarget.identity;
        for (uint32_t i = 0; i < 4; ++i) bound |= (clear.flags & (1u << i)) && clear.colorTargets[i].identity;
        // A clear of no bound target has nothing to write.
        ok = !bound || targets_.ClearTargets(clear, error);
        if (ok && bound) ++clears;
        break;
      }
      case 2:
        ok = RecordResolve(std::get<2>(packet), frame, error);
        break;
      case 3:
        ok = Fail(error, "Resolve/presentation consumer is not integrated yet");
        break;
      default:
        ok = RecordPass(std::get<4>(packet), error);
        break;
    }
    Mark(packet.index() == 2 ? kBucketResolves : kBucketClears);
    if (!ok) ++failedDraws;
    return ok;
  } catch (const std::exception& e) {
    ++failedDraws;
    SetError(error, "Game render packet", -3, e.what());
    return false;
  }
}

// Kind 4 begins a pass and clears its targets, kind 5 forgets the pass extent, kind 10 feeds the
// split view state, and other kinds succeed without effect. The extent kept here is the minimum
// size that ReplayDraw gives to PlanAttachments for draws that ask for it.
bool GameRenderer::RecordPass(const PassPacket& pass, Error& error) {
  if (pass.kind == 10) {
    split_.Marker(pass.value, pass.frame, pass.generation);
    return true;
  }
  if (pass.kind == 5) {
    passWidth_ = passHeight_ = 0;
    return true;
  }
  if (pass.kind != 4) return true;
  passWidth_ = passHeight_ = 0;
  // The extent is the furthest right and bottom edge, with negative edges taken as 0. Rectangles
  // ending at (640, 360) and (320, 720) give 640 by 720.
  for (const PacketRect& r : pass.rects) {
    passWidth_ = std::max(passWidth_, uint32_t(std::max<int32_t>(0, int32_t(r.x2))));
    passHeight_ = std::max(passHeight_, uint32_t(std::max<int32_t>(0, int32_t(r.y2))));
  }
  ClearPacket clear;
  clear.colorTargets[0] = pass.colour;
  clear.depthTarget = pass.depth;
  for (int i = 0; i < 4; ++i) clear.color[i] = std::bit_cast<float>(pass.clear_colour[i]);
  const float depth = std::bit_cast<float>(pass.clear_depth_bits);
  // NaN has to be caught first, because std::clamp would hand it back unchanged.
  clear.depth = std::isnan(depth) ? 0.0f : std::clamp(depth, 0.0f, 1.0f);
  clear.stencil = pass.clear_stencil;
  // Colour is cleared only if the pass brings a clear colour, whereas a bound depth target is
  // always cleared. 48 is the 0x30 that RecordPacket tests.
  clear.flags = (pass.has_clear_colour && pass.colour.identity ? 1u : 0u) | (pass.depth.identity ? 48u : 0u);
  if (passWidth_ != 0 && passHeight_ != 0) {
    for (SurfaceDesc* s : {&clear.colorTargets[0], &clear.depthTarget}) {
      if (!s->identity) continue;
      // Surfaces only grow here: one 320 wide in a pass 640 wide becomes 640, while one 1280 wide
      // stays as it is.
      s->width = std::max(s->width, passWidth_);
      s->height = std::max(s->height, passHeight_);
    }
  }
  if (clear.flags == 0) return true;
  split_.MapClear(clear);
  if (!targets_.ClearTargets(clear, error)) return false;
  ++clears;
  return true;
}

// Does nothing when no pass is open. The end is recorded into activeFrame_, so this must run
// before that is cleared. Whatever is recorded between passes may bind state of its own, hence the
// next draw binds everything anew.
void GameRenderer::EndOpenPass() {
  if (!openPass_) return;
  context_.dispatch.vkCmdEndRenderPass(activeFrame_);
  openPass_.reset();
  lastPipeline_ = VK_NULL_HANDLE;
  lastGlobalSet_ = VK_NULL_HANDLE;
  filter_.Forget();
}

// When handled comes back true, the return value is the outcome of the whole draw. ReplayDraw and
// this method call each other: the copy is passed on with a non-null index pointer, and that is
// what prevents a second expansion.
bool GameRenderer::ExpandDraw(const DrawPacket& draw, Error& error, bool& handled) {
  handled = false;
  if (draw.primitiveType == 5 && !draw.indexed) {
    handled = true;
    // Keeps first + count within 32 bits, so that no vertex number built in the loop can wrap.
    if (draw.count > 0x1000000u || uint64_t(draw.first) + draw.count > UINT32_MAX) {
      return Fail(error, "Quad expansion range invalid");
    }
    DrawPacket copy = draw;
    std::vector<uint32_t> indices;
    indices.reserve(size_t(draw.count / 4) * 6);
    // Each quad becomes two triangles sharing the diagonal from its first to its third vertex.
    // With first 8 and count 10 the indices are 8 9 10 8 10 11 and 12 13 14 12 14 15; the two
    // vertices left over are dropped.
    for (uint32_t q = 0; q < draw.count / 4; ++q) {
      const uint32_t v = draw.first + 4 * q;
      indices.insert(indices.end(), {v, v + 1, v + 2, v, v + 2, v + 3});
    }
    copy.primitiveType = 3;
    copy.indexed = 1;
    copy.primitiveReset = 0;
    // The indices already contain draw.first, so first and baseVertex must be 0 or the offset
    // would be added twice.
    copy.first = 0;
    copy.baseVertex = 0;
    copy.count = uint32_t(indices.size());
    return ReplayDraw(copy, &indices, error);
  }
  if (draw.primitiveType == 6 && draw.inlineVertices) {
    handled = true;
    DrawPacket copy = draw;
    std::string message;
    if (!ExpandRectangleList(draw.inlineVertexData, draw.count, draw.inlineVertexStride, draw.fetchElements,
                             copy.inlineVertexData, message)) {
      SetError(error, "Rectangle expansion", -3, message);
      return false;
    }
    copy.primitiveType = 3;
    copy.first = 0;
    // The expansion refused a stride of 0.
    copy.count = uint32_t(copy.inlineVertexData.size() / draw.inlineVertexStride);
    // The address of the copy's index list is non-null even when the list is empty, which keeps
    // ReplayDraw from expanding the copy again.
    return ReplayDraw(copy, &copy.capturedIndices, error);
  }
  return true;
}

// The helper is set up at the first alias or depth resolve that needs it, so a renderer that meets
// neither never builds it.
bool GameRenderer::EnsureHelper(Error& error) {
  return depth_.initialized() || depth_.Initialize(error, false);
}

// BeginRenderPass is offered the open pass, so a draw that continues it arrives here with that
// same object. Its aliases were settled before it began, and the search is skipped. With
// checkAliases_ on the search runs anyway, and an alias found on the open pass is an error.
bool GameRenderer::ApplyAliases(const TargetPass& pass, uint64_t serial, Error& error) {
  const bool open = openPass_.get() == &pass;
  if (!open || checkAliases_) {
    const auto aliases = targets_.FindAliasedTargets(pass);
    if (open && !aliases.empty()) {
      ++aliasViolations;
      context_.Log("GameRenderer alias violation: " + std::to_string(aliases.size()) +
                   " alias plan(s) on the open pass (draw serial " + std::to_string(serial) +
                   "); the alias skip assumption is wrong");
      return Fail(error, "Alias plan on an open render pass (KX_VULKAN_CHECK_ALIASES)");
    }
    if (!aliases.empty()) {
      // The helper's work must be recorded outside a render pass. ReplayDraw sees afterwards that
      // no pass is open and begins this one.
      EndOpenPass();
      if (!EnsureHelper(error)) return false;
      for (const auto& [target, overlap] : aliases) {
        // Another layout wrote the memory: the contents are lost. A newer surface of the same layout holds them.
        AliasOperation operation;
        operation.kind = overlap.kind == 2 ? 2 : 1;
        operation.sourceTarget = overlap.newestSameLayoutIdentity;
        operation.clearOnMismatch = true;
        if (!depth_.ApplyAlias(activeFrame_, target, operation, targets_, resources_, tracker_, error, alias_.value)) {
          return false;
        }
      }
    }
  }
  return true;
}

// Sees to it that each texture slot has a current texture under its id. A resolve at the slot's
// page wins over the captured memory; otherwise an upload of the same version is kept, then shared
// storage is tried, and only then is the capture decoded. hidden is set when a texture the shaders
// read is one that the callback hides.
bool GameRenderer::BindTextures(const DrawPacket& draw, uint32_t generation, bool& hidden, Error& error) {
  hidden = false;
  for (uint32_t slot = 0; slot < 32; ++slot) {
    const FetchConstant& fetch = draw.fetchConstants[slot];
    if (!IsTextureFetch(fetch)) continue;
    const uint64_t id = HashFetchConstant(fetch);
    const std::shared_ptr<TextureResource>* existing = resources_.FindTexture(id);
    // Held before the steps below can replace or erase it, since draws already recorded in this
    // frame may sample it.
    if (existing) resources_.HoldOnce(*existing);
    if (auto record = resolved_.find(GuestPhysicalPage(fetch[1])); record != resolved_.end()) {
      const ResolveRecord& r = record->second;
      // The low six bits of word 1 choose between the copies of a depth resolve: 6 takes the
      // second one if there is one. RecordResolve writes the same value when it makes that copy's
      // id.
      std::shared_ptr<TextureResource> texture = (fetch[1] & 0x3F) == 6 && r.second ? r.second : r.texture;
      if (!texture) continue;
      // The swap is the colour copy's: the stencil plane of a depth resolve keeps the byte order the helper wrote.
      const auto mapping = ComponentMapping(fetch, texture->format, texture != r.second && r.swap != 0);
      // Views can be stacked on one another, so both sides are followed down to the texture that
      // has no base. Comparing those shows whether two views share storage.
      const TextureResource* root = texture.get();
      while (root->base) root = root->base.get();
      auto cached = views_.find(id);
      const TextureResource* boundRoot = nullptr;
      if (existing && *existing) {
        boundRoot = existing->get();
        while (boundRoot->base) boundRoot = boundRoot->base.get();
      }
      // The view is made again if none was made this frame, if a later resolve put another image
      // at the page, if the id is bound to other storage, or if the component mapping changed.
      if (cached == views_.end() || cached->second.root != root || boundRoot != root || cached->second.mapping != mapping) {
        if (!resources_.GetResolvedView(id, texture, {mapping[0], mapping[1], mapping[2], mapping[3]}, error)) {
          return false;
        }
        views_[id] = {root, mapping};
        // Looked up again, because the earlier pointer may be null or name the view just replaced.
        existing = resources_.FindTexture(id);
      }
      if (!existing || !*existing) return Fail(error, "Bound texture needs a captured upload or resolved image");
      VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, (*existing)->mips, 0, (*existing)->layers};
      // If this needs a barrier, the tracker's hook ends the open pass. That is why ReplayDraw
      // binds textures before it begins a pass.
      if (!tracker_.Transition(activeFrame_, (*existing)->image, range, ShaderReadState(false), error)) return false;
      continue;
    }
    const std::shared_ptr<const native::TextureCapture>& capture = draw.textureCaptures[slot];
    if (!capture) return Fail(error, "Bound texture needs a captured upload or resolved image");
    // The capture's serial names its contents: a new capture of changed memory has a newer one, whereas its
    // address may be that of a freed older capture.
    const uint64_t version = capture->serial;
    if (auto made = costumeTextures_.find(id); made != costumeTextures_.end() && made->second != generation) {
      // The costume selection changed: decode and replace it again, and let no cached set keep the old one.
      descriptors_.DropTextureDescriptors(resources_, id);
      resources_.EraseTexture(id);
      // The erase invalidated what this pointed to. Null also takes the slot past the version test
      // below and on to a new decode.
      existing = nullptr;
    }
    if (existing && *existing && (*existing)->version == version) continue;
    std::array<uint32_t, 6> reuseKey{};
    if (textureStorageReuse) {
      reuseKey = StorageReuseKey(fetch);
      if (auto it = storageReuse_.find(reuseKey); it != storageReuse_.end()) {
        const StorageReuse& made = it->second;
        std::shared_ptr<TextureResource> texture = made.texture.lock();
        // The very same capture object is required, not only an equal version. capture is not null
        // here, so an expired entry cannot match. A costume-dependent texture must also come from
        // the current generation.
        if (texture && made.capture.lock() == capture && texture->version == version &&
            (!made.costume || made.generation == generation)) {
          if (!resources_.AliasUploadedTexture(id, std::move(texture), error)) return false;
          // The new id takes over the costume mark of the shared texture, so a later change of
          // costume renews it too. Without such a dependence, a mark left from earlier contents
          // has to go.
          if (made.costume) {
            costumeTextures_[id] = generation;
          } else {
            costumeTextures_.erase(id);
          }
          ++storageReuseHits;
          if (profile) ++profiled.storageReuses;
          continue;
        }
      }
    }
    LinearTexture linear;
    std::string message;
    if (!decoder_ || !decoder_(*capture, linear, message)) {
      SetError(error, "Game texture", -11, decoder_ ? message : "Captured texture decoder unavailable");
      return false;
    }
    // A stacked texture's layers are one volume, as its resolves are.
    if (IsStackedVolumeFetch(fetch) && linear.dimension == 1 && linear.mips == 1) linear.dimension = 2;
    if (linear.costumeDependent) {
      costumeTextures_[id] = generation;
    } else {
      costumeTextures_.erase(id);
    }
    if (!resources_.UploadTexture(id, linear, version, error)) return false;
    // The mods key is stored on the texture, so the hidden test below also works for later draws
    // that do not decode it again.
    const std::shared_ptr<TextureResource>* uploaded = resources_.FindTexture(id);
    if (uploaded && *uploaded) {
      (*uploaded)->modsKey = linear.modsKey;
      (*uploaded)->modsKeyKnown = linear.modsKeyKnown;
      // The table holds weak references, so it does not keep the texture or the capture alive.
      if (textureStorageReuse) storageReuse_[reuseKey] = {*uploaded, capture, linear.costumeDependent, generation};
    }
    if (profile) {
      ++profiled.texturesDecoded;
      profiled.decodedBytes += linear.data.size();
    }
  }
  if (!hiddenTexture) return true;
  // Only the slots the draw's shaders read count (every slot when a shader's use is not known).
  const uint32_t used =
      uint32_t(native::CombineUsedTextureMasks(draw.vertexShader.get(), draw.pixelShader.get(), true, true));
  // Runs after all slots are bound, so a draw that turns out to be hidden has still uploaded its
  // textures.
  for (uint32_t slot = 0; slot < 32 && !hidden; ++slot) {
    if (!(used >> slot & 1) || !IsTextureFetch(draw.fetchConstants[slot])) continue;
    const std::shared_ptr<TextureResource>* texture = resources_.FindTexture(HashFetchConstant(draw.fetchConstants[slot]));
    hidden = texture && *texture && (*texture)->modsKeyKnown && hiddenTexture((*texture)->modsKey);
  }
  return true;
}

// Fills one transient block per draw: the vertex page at byte 0, the pixel page at 4096 and the
// remaining data from 8192 on. With the bank cache on, a page that equals the last one written for
// its stage is not written again.
bool GameRenderer::BindConstants(const DrawPacket& draw, const std::shared_ptr<BufferResource>& inlineBuffer,
                                 DrawDescriptorSets& sets, Error& error) {
  BufferSlice slice;
  DescriptorRemap remap;
  if (!resources_.MapTransient(kDrawConstantBlockSize, slice, error)) return false;
  const uint8_t* pages[2] = {StagePage(draw.vertexConstantsPrivate, draw.vertexConstantsShared),
                             StagePage(draw.pixelConstantsPrivate, draw.pixelConstantsShared)};
  // Bit 0 stands for the vertex page and bit 1 for the pixel page; a set bit means that the page
  // must be written. A vertex hit turns 3 into 2.
  uint8_t missed = 3;
  // An offset means something only within one buffer, so the cache remembers the parent when the
  // chunk is a part of a larger buffer.
  const BufferResource* buffer = slice.chunk && slice.chunk->parent ? slice.chunk->parent.get() : slice.chunk.get();
  // Dynamic offsets have 32 bits, so a slice further out cannot be cached.
  const bool cache = constantBankCache && slice.offset <= UINT32_MAX;
  ConstantBankCache& bank = constantCache_;
  if (cache) {
    // In a new submission or another buffer the remembered offsets would point at unrelated bytes,
    // so both stages start over.
    if (bank.serial != serial_ || bank.buffer != buffer) {
      bank.stages[0].valid = bank.stages[1].valid = false;
      bank.serial = serial_;
      bank.buffer = buffer;
    }
    for (uint32_t stage = 0; stage < 2; ++stage) {
      const native::UsedConstantMask mask =
          native::SelectUsedConstantMask(draw.vertexShader.get(), draw.pixelShader.get(), stage == 0, true, true);
      // Only constants that this draw's shaders use are compared, so pages that differ elsewhere
      // still count as equal.
      if (bank.stages[stage].valid && ConstantPageEqual(bank.stages[stage].page.data(), pages[stage], mask)) {
        missed &= ~(1u << stage);
      }
    }
  }
  if (!PlanDrawBindings(draw, constants_, remap, error, missed)) return false;
  // Stream 0 must carry the id under which ReplayDraw uploaded the inline vertices. A fixed id
  // stands in when there were none.
  if (draw.inlineVertices) remap.streamIds[0] = inlineBuffer ? draw.serial | kInlineIdBit : uint64_t(-4);
  // Only what the draw's shaders read from this slice is written: a page the cache hit is bound where it was.
  for (uint32_t stage = 0; stage < 2; ++stage) {
    if (missed & (1u << stage)) std::memcpy(slice.pointer + 4096 * stage, constants_.bytes.data() + 4096 * stage, 4096);
  }
  std::memcpy(slice.pointer + 8192, constants_.bytes.data() + 8192, kDrawConstantBlockSize - 8192);
  Mark(kBucketBindings);
  if (!resources_.FlushTransient(slice, error)) return false;
  if (!descriptors_.BindDrawDescriptors(remap, draw.fetchConstants, resources_, serial_, slice, sets, error)) {
    return false;
  }
  if (cache) {
    uint64_t* hits[2] = {&profiled.vertexConstantHits, &profiled.pixelConstantHits};
    for (uint32_t stage = 0; stage < 2; ++stage) {
      ConstantBankCache::Stage& cached = bank.stages[stage];
      if (missed & (1u << stage)) {
        // Remembered only after the page was flushed and the sets were bound, so a failure above
        // never leaves an entry for a page that was not bound.
        std::memcpy(cached.page.data(), pages[stage], 4096);
        cached.offset = uint32_t(slice.offset);
        cached.valid = true;
      } else {
        // The stage's dynamic offset (binding `stage` of set 0) points at the page written before.
        sets.dynamicOffsets[stage] = cached.offset;
        if (profile) ++*hits[stage];
      }
    }
  }
  Mark(kBucketDescriptors);
  return true;
}

// Keeps a CPU copy of each guest buffer and uploads from it. Kind 0 changes nothing and only
// binds, kind 1 patches a range, and kind 2 starts new contents. indexFormat is 0 for vertex data,
// 2 for 32-bit indices and 1 for 16-bit ones.
bool GameRenderer::ApplyBufferUpdate(uint64_t id, const CapturedBufferUpdate& update, uint32_t indexFormat,
                                     uint64_t version, Error& error) {
  // The order first, end, size checked here keeps end - first below from wrapping.
  if (id == 0 || update.size == 0 || update.kind > 2 || update.first > update.end || update.end > update.size) {
    return Fail(error, "Invalid guest buffer update");
  }
  if (update.kind == 0) return resources_.BindBuffer(id, error) != nullptr;
  uint64_t length = update.size, first = update.first, end = update.end;
  if (indexFormat != 0) {
    const uint32_t element = indexFormat == 2 ? 4 : 2;
    if (update.size % element != 0 || update.first % element != 0 || update.end % element != 0) {
      return Fail(error, "Invalid index update alignment");
    }
    // Index buffers are kept as 32-bit indices, so byte positions are scaled to match. A 16-bit
    // buffer of 600 bytes with range 20 to 40 becomes 1200 bytes with range 40 to 80, and the
    // payload must hold 40 bytes, already widened.
    length = length / element * 4, first = first / element * 4, end = end / element * 4;
  }
  if (length > 0x20000000u) return Fail(error, "Buffer update exceeds capture limit");
  // An unknown id gets an empty copy here. length is never 0 at this point, so that empty copy
  // fails the size test of a partial update.
  std::vector<uint8_t>& copy = bufferCopies_[id];
  if (update.kind == 1 && copy.size() != length) {
    return Fail(error, "Partial buffer update has no captured base version");
  }
  if (update.bytes.size() != end - first) {
    return Fail(error, "Buffer update payload length differs from range");
  }
  // Comes after the payload check, so a bad update leaves the old contents in place. Bytes outside
  // the range become 0.
  if (update.kind == 2) copy.assign(length, 0);
  std::memcpy(copy.data() + first, update.bytes.data(), update.bytes.size());
  if (profile) {
    ++profiled.bufferUpdates;
    profiled.bufferUpdateBytes += update.bytes.size();
  }
  // Both calls get the whole copy and not only the changed range.
  return update.kind == 1 ? resources_.UploadPooledBuffer(id, copy, version, error)
                          : resources_.UploadBuffer(id, copy, version, error);
}

// A true result means the packet was dealt with, not that something was drawn: empty, filtered,
// cut-off, hidden and fully clipped draws return true without raising draws. indices is null for a
// captured draw and set for one that ExpandDraw rewrote.
bool GameRenderer::ReplayDraw(const DrawPacket& draw, const std::vector<uint32_t>* indices, Error& error) {
  bool expanded = false;
  if (!indices && !ExpandDraw(draw, error, expanded)) return false;
  if (expanded) return true;  // the expanded copy was drawn
  // Quads that are indexed and rectangles without inline vertices are not expanded, so they end
  // here with an error.
  if (draw.primitiveType > 4) return Fail(error, "Primitive requires guest expansion before pipeline creation");
  if (profile) {
    profileMark_ = uint64_t(native::GetSteadyNs());
    ++profiled.draws;
  }

  // Vertex data.
  std::shared_ptr<BufferResource> inlineBuffer;
  if (draw.inlineVertices) {
    if (draw.inlineVertexData.empty()) {
      if (draw.count != 0) return Fail(error, "Inline draw has no captured vertices");
    } else {
      const uint64_t id = draw.serial | kInlineIdBit;
      inlineBuffer = resources_.UploadTransient(id, draw.inlineVertexData, 0, error);
      if (!inlineBuffer) return false;
      // Listed under the submission's serial, so that Retire can drop the buffer once that
      // submission is done.
      transientIds_[serial_].push_back(id);
    }
  } else {
    for (const StreamRecord& s : draw.streams) {
      if (!ApplyBufferUpdate(s.bufferId, s.update, 0, draw.serial, error)) return false;
    }
  }
  // Indices: the index buffer brought up to its update; captured indices, when there are any, are drawn instead.
  std::shared_ptr<BufferResource> indexBuffer;
  const uint32_t firstIndex = draw.first;
  if (!indices) indices = &draw.capturedIndices;
  if (draw.indexed) {
    if (draw.indexBufferId != 0 &&
        !ApplyBufferUpdate(draw.indexBufferId, draw.indexUpdate, draw.indexFormat == 2 ? 2 : 1, draw.serial, error)) {
      return false;
    }
    if (indices->empty() && draw.indexBufferId != 0) {
      indexBuffer = resources_.BindBuffer(draw.indexBufferId, error);
      if (!indexBuffer) return false;
    } else if (!indices->empty()) {
      const uint64_t id = draw.serial | kIndexIdBits;
      indexBuffer = resources_.UploadTransient(
          id, std::span(reinterpret_cast<const uint8_t*>(indices->data()), indices->size() * 4), 0, error);
      if (!indexBuffer) return false;
      transientIds_[serial_].push_back(id);
    } else if (draw.count != 0) {
      return Fail(error, "Indexed draw has no captured indices");
    }
  }
  // Tested only after the updates above. They must reach the buffer copies even if this draw has
  // nothing to draw, since later partial updates build on them.
  if (draw.count == 0) return true;

  // The cut-off shader ends the frame's scene.
  if (frameEnd) {
    if (cutOff_) return true;
    // The draw that carries this shader is itself still recorded. The draws after it in the frame
    // are skipped, and EndFrame passes the flag on.
    if (draw.pixelShader && draw.pixelShader->key == kCutOffShaderKey) cutOff_ = true;
  }
  if (!draw.vertexShader || !shaders_) return Fail(error, "Captured vertex shader/lookup absent");
  if (drawFilter && drawFilter(draw.vertexShader->key)) return true;

  // Shaders.
  const ShaderStoreResult vs = shaders_(*draw.vertexShader);
  ShaderStoreResult ps;
  // Status 1 is ready, 0 pending and 2 failed. A draw without a pixel shader counts as ready, with
  // an empty shader.
  ps.status = 1;
  if (draw.pixelShader) ps = shaders_(*draw.pixelShader);
  // Failures of both stages are looked for before pending ones, so a pair with one failed and one
  // pending shader reports the failure instead of waiting.
  for (const ShaderStoreResult* r : {&vs, static_cast<const ShaderStoreResult*>(&ps)}) {
    if (r->status == 2) {
      SetError(error, "Game shader", -3, r->message);
      return false;
    }
  }
  if (vs.status == 0 || ps.status == 0) {
    ++pendingDraws;
    SetError(error, "Game shader", 1, "Captured shader compilation pending");
    return false;
  }
  if (!vs.shader || (draw.pixelShader && !ps.shader)) return Fail(error, "Ready shader has no owned artifact");
  Mark(kBucketUploads);

  // Attachments. A pass other than the open one is begun outside it: its targets may need barriers.
  const AttachmentPlan plan =
      PlanAttachments(draw, error, draw.raiseToMinimumExtent ? (uint64_t(passHeight_) << 32) | passWidth_ : 0);
  if (!plan.width) return false;
  if (openPass_) {
    bool same = openPass_->width == plan.width && openPass_->height == plan.height &&
                openPass_->colorSlotCount == plan.colorSlotCount;
    for (uint32_t i = 0; same && i < 4; ++i) {
      same = openPass_->colorFormats[i] == (plan.color[i].identity ? GuestColorFormat(plan.color[i].format)
                                                                    : VK_FORMAT_UNDEFINED);
    }
    if (same) {
      // The targets must be the very ones: any other target set is another pass.
      std::shared_ptr<TargetResource> found;
      // The pass lists only the targets it has, colours first and depth last, so next advances
      // only for targets present in the plan. If the open pass has colour and depth but the plan
      // only colour, next stops at 1 of 2 and the passes differ.
      size_t next = 0;
      for (uint32_t i = 0; same && i < 5; ++i) {
        const SurfaceDesc& s = i < 4 ? plan.color[i] : plan.depth;
        if (!s.identity) continue;
        found = targets_.FindSurfaceTarget(s);
        same = found && next < openPass_->targets.size() && openPass_->targets[next++] == found;
      }
      same = same && next == openPass_->targets.size();
    }
    if (!same) EndOpenPass();
  }
  // Yields the pass object only; vkCmdBeginRenderPass is recorded further down, when aliases and
  // textures can no longer ask for a barrier.
  std::shared_ptr<TargetPass> pass = targets_.BeginRenderPass(plan, error, openPass_.get());
  if (!pass) return false;
  if (!ApplyAliases(*pass, draw.serial, error)) return false;
  Mark(kBucketTargets);

  // The frame's texture stamp: the costume selection's generation.
  const uint32_t generation = costumeGeneration ? costumeGeneration() : 0;
  bool hidden = false;
  if (!BindTextures(draw, generation, hidden, error)) return false;
  Mark(kBucketTextures);
  if (hidden) return true;  // it samples a texture the costume hides

  // Bindings.
  DrawDescriptorSets sets;
  uint64_t drawReference = 0;
  if (!global_) {
    if (!BindConstants(draw, inlineBuffer, sets, error)) return false;
  } else {
    if (!global_->PrepareDraw(draw, resources_, serial_, drawReference, error)) return false;
    Mark(kBucketBindings);
    Mark(kBucketDescriptors);
  }

  // Pipeline.
  const std::shared_ptr<GamePipeline> pipeline =
      pipelines_.GetDrawPipeline(draw, *pass, vs.shader, ps.shader, serial_, error);
  if (!pipeline) {
    error.message += "; VS=" + std::to_string(draw.vertexShader->key) +
                     ", PS=" + std::to_string(draw.pixelShader ? draw.pixelShader->key : 0) +
                     ", RT0=" + std::to_string(uint32_t(pass->colorFormats[0])) +
                     ", DS=" + std::to_string(uint32_t(pass->depthFormat));
    return false;
  }

  // Vertex streams: each guest stream at its binding, inline data at 0, the dummy stream at 31.
  std::array<BoundStream, 32> streams{};
  std::array<bool, 32> used{};
  if (draw.inlineVertices) {
    if (inlineBuffer) {
      streams[0] = {inlineBuffer->buffer, inlineBuffer->offset};
      used[0] = true;
    }
  } else {
    for (const StreamRecord& s : draw.streams) {
      // Slot 31 belongs to the dummy stream, so guest streams may use 0 to 30.
      if (s.slot > 30) return Fail(error, "Vertex stream offset exceeds buffer");
      std::shared_ptr<BufferResource> buffer = resources_.BindBuffer(s.bufferId, error);
      if (!buffer) return false;
      if (s.baseOffset >= buffer->size) return Fail(error, "Vertex stream offset exceeds buffer");
      // The host buffer may hold several guest buffers, so its own offset is added to that of the
      // stream.
      streams[s.slot] = {buffer->buffer, buffer->offset + s.baseOffset};
      used[s.slot] = true;
    }
  }
  std::shared_ptr<BufferResource> dummy = resources_.BindBuffer(kDummyStreamId, error);
  if (!dummy) return false;
  streams[31] = {dummy->buffer, dummy->offset};
  used[31] = true;

  // Indices: the draw must lie inside the captured buffer, worked out in 64 bits.
  if (draw.indexed && indexBuffer) {
    // Plan 1: the draw reads the index buffer; 0: its captured indices.
    const bool fromBuffer = indices->empty();
    // Indices take 4 bytes each, whatever the guest format. First 30 and count 6 need 144 bytes.
    const uint64_t needed = (uint64_t(firstIndex) + draw.count) * 4;
    if (needed > indexBuffer->size) {
      SetError(error, "Index draw", -3,
               "Draw exceeds captured buffer: first=" + std::to_string(firstIndex) +
                   ", count=" + std::to_string(draw.count) + ", bytes=" + std::to_string(indexBuffer->size) +
                   ", plan=" + std::to_string(fromBuffer ? 1 : 0) +
                   ", format=" + std::to_string(fromBuffer ? draw.indexFormat : 2u) +
                   ", action=" + std::to_string(fromBuffer ? draw.indexUpdate.kind : 0u) +
                   ", serial=" + std::to_string(draw.serial));
      return false;
    }
  }

  // Fixed state.
  VkViewport viewport{draw.viewport[0], draw.viewport[1], draw.viewport[2], draw.viewport[3], draw.viewport[4],
                      draw.viewport[5]};
  // Written as a negated test so that NaN is caught along with zero and negative sizes. The whole
  // target with depth 0 to 1 is used instead.
  if (!(viewport.width > 0.0f) || !(viewport.height > 0.0f)) {
    viewport = {0.0f, 0.0f, float(pass->width), float(pass->height), 0.0f, 1.0f};
  }
  int32_t x0 = std::clamp<int64_t>(int32_t(draw.scissor[0]), 0, pass->width);
  const int32_t y0 = std::clamp<int64_t>(int32_t(draw.scissor[1]), 0, pass->height);
  // The left edge is the lower bound for the right one, so the width cannot go negative. A scissor
  // from 100 to 50 becomes 100 to 100 and the draw is skipped as empty. x0 is at most the width,
  // as std::clamp needs of its bounds.
  int32_t x1 = std::clamp<int64_t>(int32_t(draw.scissor[2]), x0, pass->width);
  const int32_t y1 = std::clamp<int64_t>(int32_t(draw.scissor[3]), y0, pass->height);
  if (split_.half() >= 0) {  // a split view's draw goes to its half of the target
    // The viewport is mapped by its two edges and its width worked out again. Only the horizontal
    // range changes.
    float left = viewport.x, right = viewport.x + viewport.width;
    split_.MapRange(float(pass->width), left, right);
    viewport.x = left, viewport.width = right - left;
    split_.MapRange(int32_t(pass->width), x0, x1);
  }
  // Tested after the split mapping, which can also leave nothing, and before any command of this
  // draw is recorded.
  if (x1 == x0 || y1 == y0) return true;
  const VkRect2D scissor{{x0, y0}, {uint32_t(x1 - x0), uint32_t(y1 - y0)}};
  const std::array<float, 4> blend{0.0f, 0.0f, 0.0f, 0.0f};
  const uint32_t stencil = (draw.rbStencilRefMask & 0xFF);
  Mark(kBucketPipeline);

  // Recording.
  const auto& d = context_.dispatch;
  VkCommandBuffer cmd = activeFrame_;
  // True for a new pass, and also when a texture barrier has ended the pass this draw meant to
  // continue. No clear values are given, so the render pass must not clear its attachments on
  // load; clears are recorded through ClearTargets.
  if (openPass_ != pass) {
    EndOpenPass();
    VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    begin.renderPass = pass->renderPass;
    begin.framebuffer = pass->framebuffer;
    begin.renderArea = {{0, 0}, {pass->width, pass->height}};
    d.vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
    openPass_ = pass;
  }
  if (pipeline->pipeline != lastPipeline_) {
    d.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline->pipeline);
    lastPipeline_ = pipeline->pipeline;
  }
  if (global_) {
    const VkDescriptorSet set = global_->heap().set();
    if (set != lastGlobalSet_) {
      d.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelines_.layout(), 0, 1, &set, 0, nullptr);
      lastGlobalSet_ = set;
    }
    d.vkCmdPushConstants(cmd, pipelines_.layout(), VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, 8,
                         &drawReference);
  } else {
    // Set 0 is bound for every draw because its dynamic offsets can change. If sets 1 to 3 are the
    // same as before, only set 0 is bound. All three offsets belong to set 0, so their count is 3
    // either way.
    const bool restSame = filter_.enabled && filter_.setsValid && filter_.sets[0] == sets.sets[1] &&
                          filter_.sets[1] == sets.sets[2] && filter_.sets[2] == sets.sets[3];
    d.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelines_.layout(), 0, restSame ? 1 : 4,
                              sets.sets.data(), 3, sets.dynamicOffsets.data());
    filter_.sets = {sets.sets[1], sets.sets[2], sets.sets[3]};
    filter_.setsValid = true;
  }
  for (uint32_t b = 0; b < 32; ++b) {
    if (!used[b]) continue;
    if (filter_.enabled && b < 32 && filter_.streamValid[b] && filter_.streams[b].buffer == streams[b].buffer &&
        filter_.streams[b].offset == streams[b].offset) {
      continue;
    }
    d.vkCmdBindVertexBuffers(cmd, b, 1, &streams[b].buffer, &streams[b].offset);
    filter_.streams[b] = streams[b];
    filter_.streamValid[b] = true;
  }
  const auto sameViewport = [&](const VkViewport& a) {
    return a.x == viewport.x && a.y == viewport.y && a.width == viewport.width && a.height == viewport.height &&
           a.minDepth == viewport.minDepth && a.maxDepth == viewport.maxDepth;
  };
  if (!filter_.enabled || !filter_.viewportValid || !sameViewport(filter_.viewport)) {
    d.vkCmdSetViewport(cmd, 0, 1, &viewport);
    filter_.viewport = viewport;
    filter_.viewportValid = true;
  }
  if (!filter_.enabled || !filter_.scissorValid || std::memcmp(&filter_.scissor, &scissor, sizeof scissor) != 0) {
    d.vkCmdSetScissor(cmd, 0, 1, &scissor);
    filter_.scissor = scissor;
    filter_.scissorValid = true;
  }
  if (!filter_.enabled || !filter_.blendValid || filter_.blend != blend) {
    d.vkCmdSetBlendConstants(cmd, blend.data());
    filter_.blend = blend;
    filter_.blendValid = true;
  }
  // This test and the index buffer test below do not look at filter_.enabled, so repeated values
  // are skipped even with the filter off.
  if (!filter_.stencilValid || filter_.stencil != stencil) {
    d.vkCmdSetStencilReference(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, stencil);
    filter_.stencil = stencil;
    filter_.stencilValid = true;
  }
  if (draw.indexed) {
    // indexBuffer is set here: with a count above 0, each indexed path above either found a buffer
    // or returned an error.
    const BoundStream index{indexBuffer->buffer, indexBuffer->offset};
    if (!filter_.indexValid || filter_.index.buffer != index.buffer || filter_.index.offset != index.offset) {
      d.vkCmdBindIndexBuffer(cmd, index.buffer, index.offset, VK_INDEX_TYPE_UINT32);
      filter_.index = index;
      filter_.indexValid = true;
    }
    d.vkCmdDrawIndexed(cmd, draw.count, 1, firstIndex, int32_t(draw.baseVertex), 0);
  } else {
    d.vkCmdDraw(cmd, draw.count, 1, draw.first, 0);
  }
  // Without a separate upload buffer, the uploads of the next draw go into this command buffer,
  // and Vulkan does not allow copies inside a render pass.
  if (!separateUploads_) EndOpenPass();
  targets_.MarkPassUse(*pass);
  ++draws;
  DrawCounter().fetch_add(1, std::memory_order_relaxed);
  Mark(kBucketCommands);
  error.Reset();
  return true;
}

// Copies a target into a texture, records it under the guest page where BindTextures and
// FindFrontBuffer look, and then clears the source if asked. error must be empty on entry, because
// the plan is judged by whether error is still empty afterwards.
bool GameRenderer::RecordResolve(const ResolvePacket& resolve, VkCommandBuffer cmd, Error& error) {
  ResolvePlan plan = FindResolveSource(resolve, targets_, error);
  if (!error.empty()) return false;
  const uint64_t destination = resolve.destination_texture ? HashFetchConstant(resolve.destination_fetch) : 0;
  uint64_t second = 0;
  if (resolve.destination_texture) plan.destination = destination;
  // A plan of kind 2 that is not empty needs the helper, which writes two textures. All others,
  // empty ones included, take the ordinary copy.
  if (plan.empty || plan.kind != 2) {
    if (!ExecuteResolve(context_, cmd, plan, targets_, resources_, tracker_, error)) return false;
  } else {
    if (!EnsureHelper(error)) return false;
    FetchConstant depthFetch = resolve.destination_fetch, stencilFetch = resolve.destination_fetch;
    // The two copies get ids of their own from the same fetch constant, with only the low six bits
    // of word 1 replaced: 0x16 there becomes 0x17 for the depth copy and 0x06 for the stencil
    // copy.
    depthFetch[1] = (depthFetch[1] & ~0x3Fu) | 0x17u;
    stencilFetch[1] = (stencilFetch[1] & ~0x3Fu) | 6u;
    plan.destination = HashFetchConstant(depthFetch);
    second = HashFetchConstant(stencilFetch);
    DepthResolveDescription job;
    job.kind = 2;
    job.sourceTarget = plan.source;
    job.depthDestination = plan.destination;
    job.depthFormat = VK_FORMAT_R32_SFLOAT;
    job.extent = plan.textureExtent;
    job.dimension = plan.dimension;
    job.mips = plan.mips;
    job.layers = plan.layers;
    job.width = plan.copyExtent.width;
    job.height = plan.copyExtent.height;
    job.originX = uint32_t(plan.sourceOffset.x);
    job.originY = uint32_t(plan.sourceOffset.y);
    job.mip = plan.level;
    job.layer = plan.slice;
    job.volume = plan.volume;
    if (!depth_.ResolveDepth(cmd, job, second, targets_, resources_, tracker_, error)) return false;
  }
  if (!plan.empty) {
    std::shared_ptr<TextureResource> texture = resources_.BindTexture(plan.destination, error);
    if (!texture || !QueueResolveDump(plan.physicalPage, *texture, error)) return false;
    ResolveRecord& record = resolved_[plan.physicalPage];
    record.texture = std::move(texture);
    // Cleared first, so the stencil copy of an earlier resolve is never paired with the new
    // texture.
    record.second = nullptr;
    if (second) {
      const std::shared_ptr<TextureResource>* found = resources_.FindTexture(second);
      record.second = found ? *found : nullptr;
    }
    if (!second || record.second) {
      if (resolve.has_channel_swap) record.swap = resolve.channel_swap;
      record.sequence = ++resolveSequence_;
    }
  }
  // Has to follow the copy, since it wipes the surface the copy reads. It also runs when the plan
  // was empty.
  if (plan.clearColour || plan.clearDepth) {
    ClearPacket clear;
    clear.colorTargets[0] = resolve.colour;
    clear.depthTarget = resolve.depth;
    for (int i = 0; i < 4; ++i) clear.color[i] = std::bit_cast<float>(resolve.clear_colour[i]);
    clear.depth = resolve.clear_depth;
    clear.stencil = resolve.clear_stencil;
    clear.flags = (plan.clearColour ? 1u : 0u) | (plan.clearDepth ? 48u : 0u);
    if (resolve.has_source_rect) {
      const PacketRect& r = resolve.source_rect;
      clear.rects.push_back({int32_t(r.x1), int32_t(r.y1), int32_t(r.x2), int32_t(r.y2)});
    }
    const bool bound = (plan.clearColour && clear.colorTargets[0].identity) || (plan.clearDepth && clear.depthTarget.identity);
    if (bound) {
      if (!targets_.ClearTargets(clear, error)) return false;
      ++clears;
    }
  }
  error.Reset();
  return true;
}

// The pass is ended while activeFrame_ still names the command buffer. Once that is null,
// RecordPacket refuses further packets until the next BeginFrame.
void GameRenderer::EndFrame() {
  EndOpenPass();
  resources_.FlushUploadBarriers();
  activeFrame_ = VK_NULL_HANDLE;
  if (frameEnd) frameEnd(cutOff_);
}

// Returns the texture of the latest resolve to the page. The caller shares ownership, so a later
// resolve that replaces the record does not take the texture away.
std::shared_ptr<TextureResource> GameRenderer::FindFrontBuffer(const SwapPacket& swap, Error& error) {
  // The decoder found no page for an object whose texture word cannot lie in guest memory.
  if (swap.frontbuffer_page == 0 && (swap.frontbuffer == 0 || swap.frontbuffer > 0xFFFFFFDCu)) {
    Fail(error, "Invalid captured frontbuffer object");
    return nullptr;
  }
  auto it = swap.frontbuffer_page ? resolved_.find(swap.frontbuffer_page) : resolved_.end();
  if (it == resolved_.end() || !it->second.texture) {
    Fail(error, "Frontbuffer has no completed native resolve");
    return nullptr;
  }
  error.Reset();
  return it->second.texture;
}

// The map is ordered by serial, so the walk can stop at the first submission that is newer than
// the given one.
void GameRenderer::Retire(uint64_t serial) {
  for (auto it = transientIds_.begin(); it != transientIds_.end() && it->first <= serial;) {
    // Each id is dropped unless a later submission uploaded it again.
    for (uint64_t id : it->second) {
      const auto* buffer = resources_.FindBuffer(id);
      if (buffer && *buffer && (*buffer)->version <= it->first) resources_.EraseBuffer(id);
    }
    it = transientIds_.erase(it);
  }
  depth_.Retire(serial);
  if (global_) global_->Retire(serial);
  descriptors_.Retire(serial);
  pipelines_.Retire(serial);
  targets_.Retire(serial);
  // Retired last, after the users of its buffers and textures have been told of the same serial.
  resources_.Retire(serial);
  // Applies only if the frame being recorded is covered by the serial; an older one leaves that
  // frame active.
  if (serial >= serial_) activeFrame_ = VK_NULL_HANDLE;
}

}  // namespace aerolith::graphics::vulkan
