#include "engine/large_pages.h"

#include <algorithm>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace arvolin {

#if defined(__linux__)

namespace {

constexpr std::uintptr_t HUGE_PAGE = HUGE_PAGE_BYTES;
constexpr std::uintptr_t PAGE = 4096;
#ifdef MADV_POPULATE_WRITE
constexpr int POPULATE_WRITE = MADV_POPULATE_WRITE;
#else
constexpr int POPULATE_WRITE = 23;  // Linux 5.14; older systems refuse it
#endif

}  // namespace

// The block comes from the ordinary heap, a huge page larger, so that it can start on a
// huge-page boundary (the untouched spare costs address space only); a block freed and asked
// for again is then reused warm, as any heap memory is. The heap's pointer to it is kept just
// before the start.
void* allocate_large_block(std::size_t bytes) {
    if (bytes > static_cast<std::size_t>(-1) / 2) throw std::bad_alloc();
    void* raw = ::operator new(bytes + HUGE_PAGE + sizeof(void*));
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

void give_back_unused_tail(void* data, std::size_t used, std::size_t capacity) noexcept {
    if (capacity < LARGE_PAGE_BLOCK || used >= capacity) return;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t end = start + used;
    const std::uintptr_t from = (end + PAGE - 1) & ~(PAGE - 1);
    // Only the huge-page part of the block: the rest is on ordinary pages, touched or not.
    const std::uintptr_t advised_end = start + (capacity & ~(HUGE_PAGE - 1));
    const std::uintptr_t to = std::min((end + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1), advised_end);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

void keep_on_small_pages(void* data, std::size_t bytes) noexcept {
    madvise(data, bytes, MADV_NOHUGEPAGE);
}

namespace {

// Whether every page of [first, last) (page boundaries) is already mapped: a block the heap gives
// again after it was freed is, and mapping it ahead would only walk its pages for nothing.
bool all_resident(std::uintptr_t first, std::uintptr_t last) noexcept {
    unsigned char pages[4096];
    for (std::uintptr_t at = first; at < last;) {
        const std::uintptr_t piece = std::min<std::uintptr_t>(last - at, sizeof pages * PAGE);
        if (mincore(reinterpret_cast<void*>(at), piece, pages) != 0) return false;
        for (std::size_t i = 0; i < piece / PAGE; ++i) {
            if (!(pages[i] & 1)) return false;
        }
        at += piece;
    }
    return true;
}

}  // namespace

void prepare_large_fill(void* data, std::size_t bytes) noexcept {
    if (bytes < LARGE_PAGE_BLOCK) return;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = start & ~(PAGE - 1);
    const std::uintptr_t last = (start + bytes + PAGE - 1) & ~(PAGE - 1);
    if (all_resident(first, last)) return;
    const std::uintptr_t from = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const std::uintptr_t to = (start + bytes) & ~(HUGE_PAGE - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    // Mapping the pages ahead leaves their bytes as they are; a system without it faults them in
    // one by one as before.
    madvise(reinterpret_cast<void*>(first), last - first, POPULATE_WRITE);
}

#else

void* allocate_large_block(std::size_t bytes) { return ::operator new(bytes); }
void free_large_block(void* block, std::size_t) noexcept { ::operator delete(block); }
void give_back_unused_tail(void*, std::size_t, std::size_t) noexcept {}
void keep_on_small_pages(void*, std::size_t) noexcept {}
void prepare_large_fill(void*, std::size_t) noexcept {}

#endif

}  // namespace arvolin
