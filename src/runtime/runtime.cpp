/*
 * Owns the parts of one running title and brings them up in order: guest memory, function table,
 * kernel state, audio, input, graphics. Setup must succeed before LoadXexImage, which resolves a
 * guest path, reads and parses the file and places the image in guest memory. PrepareModuleLaunch
 * then makes the main thread from the facts recorded in module_. Failures are logged where they
 * occur and returned as a status or an empty reference.
 */
#include "runtime/runtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "audio/audio_system.h"
#include "base/logging.h"
#include "kernel/kernel_state.h"
#include "kernel/xthread.h"
#include "memory/heap.h"
#include "runtime/graphics_system.h"
#include "runtime/xex_image.h"

namespace ziv {
namespace {
// The runtime that the static accessors answer for. It does not own the object: Setup stores it
// and the destructor clears it.
std::atomic<Runtime*> g_current{nullptr};

const char* FileTypeName(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a plain file";
}

// The whole image file. Opened without blocking, so that a FIFO or a device under the image's name is refused
// rather than waited on; empty on success, else what is wrong. open_errno is the open's errno when it failed.
std::string ReadImageFile(const std::filesystem::path& path, std::vector<uint8_t>& bytes, int& open_errno) {
  open_errno = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    open_errno = errno;
    return std::string("the file cannot be opened: ") + std::strerror(open_errno);
  }
  struct stat info {};
  std::string why;
  // The open descriptor is examined rather than the path, so the type and size belong to the very
  // file that is read below.
  if (::fstat(fd, &info) != 0) {
    why = std::string("the file cannot be examined: ") + std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    // Checked before the buffer is sized, so an oversized file causes no large allocation.
    why = std::string("not a regular file but ") + FileTypeName(info.st_mode);
  } else if (uint64_t(info.st_size) > Runtime::kMaxImageFileSize) {
    why = "the file is too large to be an image";
  } else {
    bytes.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    // One read may return fewer bytes than asked for, so it continues from the bytes already done.
    // An interrupted call is repeated, and a file of size 0 skips the loop and succeeds with an
    // empty buffer.
    while (done < bytes.size()) {
      ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        why = std::string("the file cannot be read: ") + std::strerror(errno);
        break;
      }
      if (got == 0) {
        why = "the file became shorter while it was read";
        break;
      }
      done += static_cast<size_t>(got);
    }
  }
  ::close(fd);
  return why;
}

}  // namespace

RuntimeConfig::RuntimeConfig() = default;
RuntimeConfig::~RuntimeConfig() = default;
RuntimeConfig::RuntimeConfig(RuntimeConfig&&) noexcept = default;
RuntimeConfig& RuntimeConfig::operator=(RuntimeConfig&&) noexcept = default;

Runtime::Runtime(std::filesystem::path game_data_root, std::filesystem::path user_data_root,
                 std::filesystem::path update_data_root, std::filesystem::path cache_root,
                 std::filesystem::path metadata_root)
    : game_data_root_(std::move(game_data_root)),
      user_data_root_(std::move(user_data_root)),
      update_data_root_(std::move(update_data_root)),
      cache_root_(std::move(cache_root)),
      metadata_root_(std::move(metadata_root)),
      memory_(std::make_unique<memory::Memory>()) {}

// The graphics and audio systems were given the kernel state in Setup, so both are shut down and
// destroyed before it. Guest memory, a plain member, outlives them all.
Runtime::~Runtime() {
  if (graphics_system_) graphics_system_->Shutdown();
  graphics_system_.reset();
  input_system_.reset();
  if (audio_system_) audio_system_->Shutdown();
  audio_system_.reset();
  kernel_state_.reset();
  Runtime* self = this;
  // Clears the pointer only if it still names this runtime; one that was set up later stays
  // current.
  g_current.compare_exchange_strong(self, nullptr);
}

uint32_t Runtime::Setup(const PPCImageInfo& image, RuntimeConfig config) {
  // The graphics system's presenter may already paint the window: it stays with the runtime even when set-up fails.
  graphics_system_ = std::move(config.graphics_system);
  if (!memory_->Initialize()) {
    ZIV_ERROR(log::core(), "guest memory could not be reserved: {}", std::strerror(errno));
    return status::kNoMemory;
  }
  if (!function_dispatcher().Install(image, *memory_)) {
    ZIV_ERROR(log::core(), "the guest function table does not fit its image descriptor");
    return status::kInvalidImage;
  }
  image_ = image;
  // From here current() and virtual_membase() answer, while kernel_state_ is still null until the
  // next statement. A later failure in this method leaves the pointer set until the runtime is
  // destroyed.
  g_current.store(this);
  kernel_state_ = std::make_unique<system::KernelState>(memory_.get(), &function_dispatcher());

  if (config.audio_system_factory) {
    audio_system_ = config.audio_system_factory(&function_dispatcher());
    // A factory that returns null leaves the title without audio and is no error; a system that
    // exists but fails to set up ends Setup.
    if (audio_system_) {
      uint32_t result = audio_system_->Setup(kernel_state_.get());
      if (!status::Failed(result)) result = audio_system_->Initialize();
      if (status::Failed(result)) {
        ZIV_ERROR(log::core(), "the audio system could not be set up: {:08X}", result);
        return result;
      }
    }
  }
  if (config.input_system_factory) input_system_ = config.input_system_factory(false);
  if (graphics_system_) {
    uint32_t result = graphics_system_->SetupGuestGpu(&function_dispatcher(), kernel_state_.get());
    if (status::Failed(result)) {
      ZIV_ERROR(log::core(), "the graphics system could not be set up: {:08X}", result);
      return result;
    }
  }
  // Runs last, so the initializer finds memory, kernel state and whichever of the audio, input and
  // graphics systems were configured.
  if (config.kernel_initializer) config.kernel_initializer(this, kernel_state_.get());
  return status::kSuccess;
}

uint32_t Runtime::LoadXexImage(std::string_view guest_path) {
  if (!memory_->initialized()) return status::kUnsuccessful;
  auto host_path = file_system_.ResolvePath(guest_path);
  if (!host_path) {
    ZIV_ERROR(log::core(), "{}: no guest device holds this path", guest_path);
    return status::kObjectNameNotFound;
  }
  std::vector<uint8_t> bytes;
  int open_errno = 0;
  if (std::string why = ReadImageFile(*host_path, bytes, open_errno); !why.empty()) {
    ZIV_ERROR(log::core(), "{}: {}", guest_path, why);
    // open_errno tells a failed open from a file that opened but was refused. ENOENT gives
    // kObjectNameNotFound, EACCES gives kUnsuccessful, and a FIFO or an oversized file leaves it 0
    // and gives kInvalidImage.
    if (open_errno == ENOENT || open_errno == ENOTDIR) return status::kObjectNameNotFound;
    return open_errno != 0 ? status::kUnsuccessful : status::kInvalidImage;
  }

  auto parsed = xex::ParseXexHeader(bytes);
  if (!parsed.header) {
    ZIV_ERROR(log::core(), "{}: {}", guest_path, parsed.error);
    // The status hangs on the parser's wording: an error text without "not supported" is reported
    // as an invalid image.
    return parsed.error.find("not supported") != std::string::npos ? status::kNotSupported : status::kInvalidImage;
  }
  // The image's pages belong to it, so that no guest allocation is placed over it.
  if (!module_loaded_) {
    // The range comes from the descriptor given to Setup, not from the file's header. Once an
    // image has loaded, its range is already held and this step is skipped.
    memory::BaseHeap* heap = memory_->LookupHeap(image_.image_base);
    if (!heap || !heap->AllocFixed(image_.image_base, image_.image_size, 0,
                                   memory::kMemoryAllocationReserve | memory::kMemoryAllocationCommit,
                                   memory::kMemoryProtectRead | memory::kMemoryProtectWrite)) {
      ZIV_ERROR(log::core(), "{}: the image's guest range {:08X}+{:X} cannot be allocated", guest_path,
                image_.image_base, image_.image_size);
      return status::kNoMemory;
    }
  }
  std::string error = xex::LoadXexImage(*parsed.header, bytes, image_, *memory_);
  if (!error.empty()) {
    ZIV_ERROR(log::core(), "{}: {}", guest_path, error);
    return status::kInvalidImage;
  }
  const auto& h = *parsed.header;
  // Recorded only after the image is in place, so PrepareModuleLaunch never sees the entry point
  // of an image that failed to load.
  module_ = {std::string(guest_path), h.image_base, h.image_size, h.entry_point, h.default_stack_size, h.title_id};
  module_loaded_ = true;
  kernel_state_->set_title_id(h.title_id);
  ZIV_DEBUG(log::core(), "{}: image {:08X}+{:X}, entry point {:08X}, title id {:08X}", guest_path, h.image_base,
            h.image_size, h.entry_point, h.title_id);
  return status::kSuccess;
}

system::object_ref<system::XThread> Runtime::PrepareModuleLaunch() {
  if (!module_loaded_ || !kernel_state_) {
    ZIV_ERROR(log::core(), "no title image is loaded");
    return {};
  }
  // Guest code runs as translated functions, so an entry point without one is caught here, before
  // a thread is made.
  if (!function_dispatcher().Lookup(module_.entry_point)) {
    ZIV_ERROR(log::core(), "the entry point {:08X} has no translated function", module_.entry_point);
    return {};
  }
  // A stack size of 0 in the header means the title names none, and the default is used.
  uint32_t stack = module_.default_stack_size ? module_.default_stack_size : kDefaultMainThreadStackSize;
  // The thread is created suspended, so no guest code runs until the caller resumes it.
  system::object_ref<system::XThread> thread(new system::XThread(
      kernel_state_.get(), stack, 0, module_.entry_point, 0, system::XThread::kCreateSuspended, true, true));
  thread->set_name("Main XThread");
  if (status::Failed(thread->Create())) return {};
  return thread;
}

// Null until a runtime has installed its function table in Setup, and again once the current one
// is destroyed.
uint8_t* Runtime::virtual_membase() {
  Runtime* rt = g_current.load();
  return rt ? rt->memory_->virtual_membase() : nullptr;
}

Runtime* Runtime::current() { return g_current.load(); }

}  // namespace ziv
