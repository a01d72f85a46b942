// An allocator for large arrays read and written in no order (the reach
// sets' weights, the walk's entries and closed SCCs): memory of a few
// megabytes or more is mapped on its own and asked for huge pages, so that
// the address translations of those accesses miss far less often. Smaller
// blocks come from operator new.

#ifndef VARNOX_HEAP_DUMP_EXPLORER_BASE_HUGE_PAGE_ALLOCATOR_H_
#define VARNOX_HEAP_DUMP_EXPLORER_BASE_HUGE_PAGE_ALLOCATOR_H_

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <new>

namespace varnox {

inline constexpr size_t HUGE_PAGE_THRESHOLD = size_t{4} << 20;

template <typename T>
struct HugePageAllocator {
  using value_type = T;

  HugePageAllocator() = default;
  template <typename U>
  HugePageAllocator(const HugePageAllocator<U>&) {}

  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < HUGE_PAGE_THRESHOLD) return static_cast<T*>(::operator new(bytes));
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Running out of memory ends the process at once.
    if (memory == MAP_FAILED) std::abort();
    madvise(memory, bytes, MADV_HUGEPAGE);
    return static_cast<T*>(memory);
  }
  void deallocate(T* memory, size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < HUGE_PAGE_THRESHOLD) {
      ::operator delete(memory);
    } else {
      munmap(memory, bytes);
    }
  }

  template <typename U>
  bool operator==(const HugePageAllocator<U>&) const {
    return true;
  }
};

}  // namespace varnox

#endif  // VARNOX_HEAP_DUMP_EXPLORER_BASE_HUGE_PAGE_ALLOCATOR_H_
