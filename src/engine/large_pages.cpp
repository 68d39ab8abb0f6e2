#include "engine/large_pages.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace arvolin {

#if defined(__linux__)

namespace {

constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;

}  // namespace

// The block comes from the ordinary heap, one huge page larger, so that it can start on a
// huge-page boundary (the untouched spare costs address space only); a block freed and asked
// for again is then reused warm, as any heap memory is. The heap's own block sits just before
// the start.
void* allocate_large_block(std::size_t bytes) {
    if (bytes > static_cast<std::size_t>(-1) / 2) throw std::bad_alloc();
    void* raw = ::operator new(bytes + HUGE_PAGE);
    const auto first = reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*);
    const std::uintptr_t start = (first + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    reinterpret_cast<void**>(start)[-1] = raw;
    // Whole huge pages only: a partly used last one would hold memory nobody touches.
    const std::size_t huge = bytes & ~(HUGE_PAGE - 1);
    if (huge > 0) madvise(reinterpret_cast<void*>(start), huge, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(start);
}

void free_large_block(void* block, std::size_t) noexcept {
    ::operator delete(static_cast<void**>(block)[-1]);
}

#else

void* allocate_large_block(std::size_t bytes) { return ::operator new(bytes); }
void free_large_block(void* block, std::size_t) noexcept { ::operator delete(block); }

#endif

}  // namespace arvolin
