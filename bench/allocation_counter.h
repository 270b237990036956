// Every heap allocation of the benchmark program, so that a benchmark can report its allocations per call; the pair
// is malloc/free on both sides. Included by exactly one file of each benchmark program (it replaces the global
// operator new and delete).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {
std::atomic<uint64_t> g_allocations{0};
// The calling thread's alone: a device's own threads allocate while the measured thread works.
thread_local uint64_t t_allocations = 0;
}  // namespace
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  ++t_allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
