#include "base/fault_free_read.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>

namespace ziv {

// The kernel reads on our behalf: a bad address ends the copy with EFAULT (or a short count) rather than a
// signal. A read can stop at a page boundary; the rest is asked for again.
bool ReadWithoutFault(void* destination, const void* source, size_t size) {
  auto* out = static_cast<uint8_t*>(destination);
  auto* in = static_cast<uint8_t*>(const_cast<void*>(source));
  size_t done = 0;
  while (done < size) {
    iovec local{out + done, size - done};
    iovec remote{in + done, size - done};
    const ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

bool WriteWithoutFault(void* destination, const void* source, size_t size) {
  auto* out = static_cast<uint8_t*>(destination);
  auto* in = static_cast<uint8_t*>(const_cast<void*>(source));
  size_t done = 0;
  while (done < size) {
    iovec local{in + done, size - done};
    iovec remote{out + done, size - done};
    const ssize_t n = process_vm_writev(getpid(), &local, 1, &remote, 1, 0);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

}  // namespace ziv
