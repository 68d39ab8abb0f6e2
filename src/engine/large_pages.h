// Memory for large arrays that a load fills once from start to end. Where the system offers huge
// pages, such an array is placed on them, so filling it takes a handful of page faults instead of
// one per 4 KB page (in a fresh process those faults cost more than the decoding).
#pragma once

#include <cstddef>
#include <new>

namespace arvolin {

// Blocks below this size come from the ordinary heap.
inline constexpr std::size_t LARGE_PAGE_BLOCK = std::size_t{4} << 20;
// Large blocks start on a boundary of this size, the size of a huge page.
inline constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;

void* allocate_large_block(std::size_t bytes);
void free_large_block(void* block, std::size_t bytes) noexcept;
// For an array of `capacity` bytes from a LargePageAllocator filled to `used` bytes: the rest of
// the huge page that holds its end is given back (a huge page is taken whole when first
// touched), so only what was written stays resident.
void give_back_unused_tail(void* data, std::size_t used, std::size_t capacity) noexcept;
// [data, data + bytes), of any heap block of at least LARGE_PAGE_BLOCK bytes, is about to be filled
// from start to end: the whole huge pages inside it are placed on huge pages where the system
// offers them, and all of it is mapped in one call instead of a page fault per page.
void prepare_large_fill(void* data, std::size_t bytes) noexcept;
// [data, data + bytes), inside a large block and not touched yet, is kept on ordinary pages.
void keep_on_small_pages(void* data, std::size_t bytes) noexcept;

template <class T>
struct LargePageAllocator {
    using value_type = T;
    LargePageAllocator() = default;
    template <class U>
    LargePageAllocator(const LargePageAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        const std::size_t bytes = n * sizeof(T);
        if (bytes < LARGE_PAGE_BLOCK) return static_cast<T*>(::operator new(bytes));
        return static_cast<T*>(allocate_large_block(bytes));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < LARGE_PAGE_BLOCK) {
            ::operator delete(p);
        } else {
            free_large_block(p, bytes);
        }
    }
    template <class U>
    bool operator==(const LargePageAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace arvolin
