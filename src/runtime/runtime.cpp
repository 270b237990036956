#include "runtime/runtime.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/logging.h"

namespace ziv {
namespace {
std::atomic<Runtime*> g_current{nullptr};
}

Runtime::Runtime() : memory_(std::make_unique<memory::Memory>()) {}

Runtime::~Runtime() {
  Runtime* self = this;
  g_current.compare_exchange_strong(self, nullptr);
}

uint32_t Runtime::Setup(const PPCImageInfo& image, RuntimeConfig config) {
  if (!memory_->Initialize()) {
    ZIV_ERROR(log::core(), "guest memory could not be reserved: {}", std::strerror(errno));
    return status::kNoMemory;
  }
  if (!function_dispatcher().Install(image, *memory_)) {
    ZIV_ERROR(log::core(), "the guest function table does not fit its image descriptor");
    return status::kInvalidImage;
  }
  image_ = image;
  g_current.store(this);
  return status::kSuccess;
}

uint8_t* Runtime::virtual_membase() {
  Runtime* rt = g_current.load();
  return rt ? rt->memory_->virtual_membase() : nullptr;
}

Runtime* Runtime::current() { return g_current.load(); }

}  // namespace ziv
