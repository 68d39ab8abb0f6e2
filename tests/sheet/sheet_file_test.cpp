// Whole-file reads: the text as on disk, the size limit at its edge, and plain reasons.
#include "sheet/sheet_file.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "engine/support/midi_writer.h"

namespace arvolin {
namespace {

TEST(RegularFileText, ReadsWholeFilesWithinTheLimit) {
    test::TempDir dir;
    struct Case {
        std::size_t size;
        std::uint64_t limit;
        FileReadStatus status;
    };
    const Case cases[] = {
        {0, 16, FileReadStatus::ok},
        {5, 16, FileReadStatus::ok},
        {16, 16, FileReadStatus::ok},
        {17, 16, FileReadStatus::too_large},
        {3 << 20, std::uint64_t{4} << 20, FileReadStatus::ok},  // larger than one read's growth
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::string bytes(c.size, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
        const auto path = dir.file("f.txt");
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << bytes;
        }
        std::string text = "left over";
        std::string why;
        EXPECT_EQ(read_regular_file_text(path, &text, &why, c.limit), c.status);
        if (c.status == FileReadStatus::ok) {
            EXPECT_EQ(text, bytes);
        } else {
            EXPECT_TRUE(text.empty());
            EXPECT_EQ(why, "it is larger than 0 MB");
        }
    }
    std::string text;
    std::string why;
    EXPECT_EQ(read_regular_file_text(dir.file("missing.txt"), &text, &why), FileReadStatus::failed);
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(read_regular_file_text(dir.path(), &text, &why), FileReadStatus::failed);
}

}  // namespace
}  // namespace arvolin
