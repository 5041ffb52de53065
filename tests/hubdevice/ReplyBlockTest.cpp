#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qdrmapi/device/ReplyBlock.h"

using qdrm::api::ReplyBlock;
using Lines = std::vector<std::string>;

TEST(ReplyBlock, EchoThenReplyLinesWithoutTrailingEmptyOnes) {
    ReplyBlock block;
    for (const char* line : {"", "", ">> state", "a", "", "b", "", ""}) block.Add(line);
    EXPECT_EQ(block.First(), ">> state");
    EXPECT_EQ(block.ReplyLines(), (Lines{"a", "", "b"}));
    // What a reply given up left before the next echo.
    block.DropFirst(3);
    EXPECT_EQ(block.First(), "b");
    block.Clear();
    EXPECT_TRUE(block.Empty());
}

// A hub that sends line after line without a prompt fills no memory: past the limits
// the block keeps nothing more and counts as overflowed until it is cleared.
TEST(ReplyBlock, LinesAndBytesHaveALimit) {
    ReplyBlock lines;
    for (std::size_t i = 0; i <= ReplyBlock::kMaxLines; ++i) lines.Add("line");
    EXPECT_TRUE(lines.Overflowed());
    EXPECT_EQ(lines.Lines().size(), ReplyBlock::kMaxLines);

    ReplyBlock bytes;
    const std::string wide(ReplyBlock::kMaxBytes / 4, 'x');
    for (int i = 0; i < 4; ++i) bytes.Add(wide);
    EXPECT_FALSE(bytes.Overflowed());
    bytes.Add("x");
    EXPECT_TRUE(bytes.Overflowed());
    EXPECT_EQ(bytes.Lines().size(), 4u);
    bytes.Clear();
    EXPECT_FALSE(bytes.Overflowed());
    bytes.Add("after");
    EXPECT_EQ(bytes.Lines(), Lines{"after"});
}
