#include "engine/large_pages.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "engine/song.h"

namespace arvolin {
namespace {

PlayerNote numbered(int i) {
    PlayerNote n;
    n.note = i % 128;
    n.start = i * 0.25;
    n.end = i * 0.25 + 1.0;
    n.start_tick = i;
    n.end_tick = i + 480;
    n.velocity = 1 + i % 127;
    n.track_index = i % 7;
    n.hand = static_cast<NoteHand>(i % 3);
    return n;
}

bool same(const PlayerNote& a, const PlayerNote& b) {
    return a.note == b.note && a.start == b.start && a.end == b.end &&
           a.start_tick == b.start_tick && a.end_tick == b.end_tick && a.velocity == b.velocity &&
           a.track_index == b.track_index && a.hand == b.hand;
}

// A list that grows from the ordinary heap past the large-block size, is copied, moved, shrunk
// and cleared keeps every note; its large blocks start on a huge-page boundary.
TEST(LargePages, NoteListsKeepTheirNotesAcrossBothKindsOfBlock) {
    const int count = static_cast<int>(3 * LARGE_PAGE_BLOCK / sizeof(PlayerNote)) + 12345;
    NoteList notes;
    bool saw_small = false, saw_large = false;
    for (int i = 0; i < count; ++i) {
        notes.push_back(numbered(i));
        const bool large = notes.capacity() * sizeof(PlayerNote) >= LARGE_PAGE_BLOCK;
        (large ? saw_large : saw_small) = true;
#if defined(__linux__)
        if (large && i % 50000 == 0) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(notes.data()) % HUGE_PAGE_BYTES, 0u);
        }
#endif
    }
    EXPECT_TRUE(saw_small);
    EXPECT_TRUE(saw_large);
    NoteList copy = notes;
    NoteList moved = std::move(notes);
    ASSERT_EQ(copy.size(), static_cast<std::size_t>(count));
    ASSERT_EQ(moved.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(same(copy[static_cast<std::size_t>(i)], numbered(i))) << i;
        ASSERT_TRUE(same(moved[static_cast<std::size_t>(i)], numbered(i))) << i;
    }
    copy.resize(1000);
    copy.shrink_to_fit();  // back to the ordinary heap
    ASSERT_EQ(copy.size(), 1000u);
    for (int i = 0; i < 1000; ++i) {
        EXPECT_TRUE(same(copy[static_cast<std::size_t>(i)], numbered(i)));
    }
    moved.clear();
    moved.shrink_to_fit();
    EXPECT_EQ(moved.capacity(), 0u);
}

// What a reader over-reserved and filled only in part keeps every written byte when the rest of
// its last huge page is given back, wherever the end falls.
TEST(LargePages, GivingBackTheTailKeepsWhatWasWritten) {
    const std::size_t capacity = 3 * LARGE_PAGE_BLOCK + 12345;
    for (const std::size_t used : {std::size_t{0}, std::size_t{1}, LARGE_PAGE_BLOCK + 100,
                                   LARGE_PAGE_BLOCK + 4096, 2 * LARGE_PAGE_BLOCK - 7,
                                   capacity - 1, capacity}) {
        auto* block = static_cast<unsigned char*>(allocate_large_block(capacity));
        for (std::size_t i = 0; i < capacity; ++i) block[i] = static_cast<unsigned char>(i * 7 + 1);
        give_back_unused_tail(block, used, capacity);
        std::size_t bad = 0;
        for (std::size_t i = 0; i < used; ++i) {
            bad += block[i] != static_cast<unsigned char>(i * 7 + 1);
        }
        EXPECT_EQ(bad, 0u) << "used " << used;
        // The rest is the array's spare room: writable as before.
        for (std::size_t i = used; i < capacity; ++i) block[i] = 0x5A;
        free_large_block(block, capacity);
    }
}

// Preparing a part of a heap block for filling, at any offset and length, changes no byte of it
// or of what lies around it in the same pages.
TEST(LargePages, PreparingAFillKeepsEveryByteAroundIt) {
    const std::size_t size = 2 * LARGE_PAGE_BLOCK + 3 * HUGE_PAGE_BYTES;
    std::vector<unsigned char> block(size);
    for (std::size_t i = 0; i < size; ++i) block[i] = static_cast<unsigned char>(i * 13 + 5);
    for (const std::size_t offset : {std::size_t{0}, std::size_t{17}, std::size_t{4095}, HUGE_PAGE_BYTES + 1}) {
        for (const std::size_t length : {LARGE_PAGE_BLOCK - 1, LARGE_PAGE_BLOCK, LARGE_PAGE_BLOCK + HUGE_PAGE_BYTES + 9}) {
            prepare_large_fill(block.data() + offset, length);
        }
    }
    std::size_t bad = 0;
    for (std::size_t i = 0; i < size; ++i) bad += block[i] != static_cast<unsigned char>(i * 13 + 5);
    EXPECT_EQ(bad, 0u);
    // And the prepared room takes what is written into it.
    prepare_large_fill(block.data() + 100, LARGE_PAGE_BLOCK);
    for (std::size_t i = 100; i < 100 + LARGE_PAGE_BLOCK; ++i) block[i] = 0xA5;
    EXPECT_EQ(block[99], static_cast<unsigned char>(99 * 13 + 5));
    EXPECT_EQ(block[100 + LARGE_PAGE_BLOCK - 1], 0xA5);
}

TEST(LargePages, AbsurdSizesAreRefusedNotWrapped) {
    LargePageAllocator<PlayerNote> allocator;
    EXPECT_THROW((void)allocator.allocate(static_cast<std::size_t>(-1) / 8), std::bad_alloc);
    EXPECT_THROW((void)allocate_large_block(static_cast<std::size_t>(-1) - 4096), std::bad_alloc);
}

}  // namespace
}  // namespace arvolin
