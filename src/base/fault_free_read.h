// Copies bytes of the own process's memory without faulting on pages that are unmapped or unreadable: the copy
// reports failure instead. Host code uses it where guest data may point anywhere (probes, diagnostics, captures).
#pragma once

#include <cstddef>

namespace ziv {

// True when all size bytes at source were copied to destination.
bool ReadWithoutFault(void* destination, const void* source, size_t size);
// The same for a write: true when all size bytes from source reached destination; bytes before a page that cannot
// be written may have been written.
bool WriteWithoutFault(void* destination, const void* source, size_t size);

}  // namespace ziv
