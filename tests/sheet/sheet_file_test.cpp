// The sheet code's whole-file reader: every size around the limit and around its first buffer, into
// a plain text and into memory for large texts, and plain reasons for what it cannot read.
#include <gtest/gtest.h>

#include "sheet/sheet_file.h"
#include "sheet/sheet_test_env.h"

namespace arvolin {
namespace {

namespace fs = std::filesystem;

class SheetFileReadTest : public test::SheetTest {};

TEST_F(SheetFileReadTest, EverySizeIsReadWholeUpToTheLimitAndRefusedPastIt) {
    constexpr std::uint64_t LIMIT = 6u << 20;
    struct Case {
        std::size_t size;
        FileReadStatus status;
    };
    const Case cases[] = {
        {0, FileReadStatus::ok},
        {1, FileReadStatus::ok},
        {678, FileReadStatus::ok},
        {4096, FileReadStatus::ok},
        {4097, FileReadStatus::ok},
        {(1u << 20) + 1, FileReadStatus::ok},
        {LARGE_PAGE_BLOCK + 5, FileReadStatus::ok},
        {LIMIT, FileReadStatus::ok},
        {LIMIT + 1, FileReadStatus::too_large},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::string bytes(c.size, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 23);
        const fs::path path = root_ / ("f" + std::to_string(c.size));
        test::write_text(path, bytes);
        std::string text = "left over";
        std::string why;
        EXPECT_EQ(read_regular_file_text(path, &text, &why, LIMIT), c.status) << why;
        LargeText large(10, 'x');
        std::string large_why;
        EXPECT_EQ(read_regular_file_text(path, &large, &large_why, LIMIT), c.status) << large_why;
        if (c.status == FileReadStatus::ok) {
            EXPECT_TRUE(text == bytes);
            EXPECT_TRUE(std::string_view(large.data(), large.size()) == bytes);
            EXPECT_GT(large.capacity(), large.size());  // room for the NUL of a reading in place
        } else {
            EXPECT_TRUE(text.empty());
            EXPECT_TRUE(large.empty());
            EXPECT_EQ(why, "it is larger than 6 MB");
            EXPECT_EQ(large_why, why);
        }
    }
}

TEST_F(SheetFileReadTest, AMissingFileOrAFolderFailsWithAReason) {
    std::string text;
    std::string why;
    EXPECT_EQ(read_regular_file_text(root_ / "missing.txt", &text, &why), FileReadStatus::failed);
    EXPECT_FALSE(why.empty());
    why.clear();
    EXPECT_EQ(read_regular_file_text(root_, &text, &why), FileReadStatus::failed);
    EXPECT_FALSE(why.empty());
}

}  // namespace
}  // namespace arvolin
