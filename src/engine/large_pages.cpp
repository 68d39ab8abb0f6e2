#include "engine/large_pages.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace arvolin {

#if defined(__linux__)

namespace {

constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;

std::size_t page_rounded(std::size_t bytes) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

}  // namespace

void* allocate_large_block(std::size_t bytes) {
    if (bytes > static_cast<std::size_t>(-1) / 2) throw std::bad_alloc();
    const std::size_t length = page_rounded(bytes);
    // Over-map by one huge page so the block can start on a huge-page boundary, then give the
    // parts before and after back.
    const std::size_t mapped = length + HUGE_PAGE;
    void* raw = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto first = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t start = (first + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    if (start > first) munmap(raw, start - first);
    const std::uintptr_t after = start + length;
    if (first + mapped > after) munmap(reinterpret_cast<void*>(after), first + mapped - after);
    // Whole huge pages only: a partly used last one would hold memory nobody touches.
    const std::size_t huge = length & ~(HUGE_PAGE - 1);
    if (huge > 0) madvise(reinterpret_cast<void*>(start), huge, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(start);
}

void free_large_block(void* block, std::size_t bytes) noexcept {
    munmap(block, page_rounded(bytes));
}

#else

void* allocate_large_block(std::size_t bytes) { return ::operator new(bytes); }
void free_large_block(void* block, std::size_t) noexcept { ::operator delete(block); }

#endif

}  // namespace arvolin
