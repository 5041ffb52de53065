#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "qdrmapi/device/SerialLineBuffer.h"

using qdrm::api::SerialLineBuffer;
using Lines = std::vector<std::string>;

namespace {

// Feeds each piece as one read and returns every line delivered.
Lines Cut(SerialLineBuffer& buffer, const std::vector<std::string>& reads) {
    Lines lines;
    for (const std::string& read : reads) buffer.Append(read, [&](std::string_view line) { lines.emplace_back(line); });
    return lines;
}

}  // namespace

TEST(SerialLineBuffer, CutsLinesByTheirEnds) {
    struct Case {
        std::vector<std::string> reads;
        Lines lines;
        std::string pending;
    };
    const Case cases[] = {
        {{"abc\r\n"}, {"abc"}, ""},
        // A line end that is the last byte waits: it may be the start of CR LF.
        {{"abc\r"}, {}, "abc\r"},
        {{"abc\r", "\n"}, {"abc"}, ""},
        {{"abc\r", "\nx"}, {"abc"}, "x"},
        {{"abc\r", "x"}, {"abc"}, "x"},
        // LF CR is two line ends with an empty line between.
        {{"abc\n\rdef\r\n"}, {"abc", "", "def"}, ""},
        {{"\r\n\r\n", "x"}, {"", ""}, "x"},
        // The bare prompt is never a line of its own; it starts the echo line.
        {{">> "}, {}, ">> "},
        {{">> ", "state\r\n"}, {">> state"}, ""},
        {{">> id\r\nmfr:x\r\n>> ", "\r\n>> "}, {">> id", "mfr:x", ">> "}, ">> "},
        {{"a\r\rb\n\n"}, {"a", "", "b"}, "\n"},
    };
    for (const Case& c : cases) {
        SerialLineBuffer buffer;
        EXPECT_EQ(Cut(buffer, c.reads), c.lines) << c.reads.front();
        EXPECT_EQ(buffer.Pending(), c.pending) << c.reads.front();
    }
}

TEST(SerialLineBuffer, ByteByByteGivesTheSameLines) {
    const std::string stream = ">> state\r\n1, 0, O, 0, 0, x, 0.00\r\n\n\r>> \r\n>> ";
    SerialLineBuffer whole, bytes;
    const Lines expected = Cut(whole, {stream});
    std::vector<std::string> single;
    for (const char c : stream) single.emplace_back(1, c);
    EXPECT_EQ(Cut(bytes, single), expected);
    EXPECT_EQ(expected, (Lines{">> state", "1, 0, O, 0, 0, x, 0.00", "", "", ">> "}));
    EXPECT_EQ(bytes.Pending(), ">> ");
}

// A receiver that fails on a line has still taken it and the ones before: the next read
// delivers only what follows, never a line twice.
TEST(SerialLineBuffer, LineThatMadeTheReceiverThrowIsNotDeliveredAgain) {
    SerialLineBuffer buffer;
    Lines lines;
    auto receive = [&](std::string_view line) {
        lines.emplace_back(line);
        if (line == "bad") throw std::runtime_error("parser fault");
    };
    EXPECT_THROW(buffer.Append("one\r\nbad\r\nthree\r\nfo", receive), std::runtime_error);
    EXPECT_EQ(buffer.Pending(), "three\r\nfo");
    buffer.Append("ur\r\n>> ", receive);
    EXPECT_EQ(lines, (Lines{"one", "bad", "three", "four"}));
    EXPECT_EQ(buffer.Pending(), ">> ");
}

// A line too long to be a reply is dropped up to its line end, once, and the lines
// after it arrive whole.
TEST(SerialLineBuffer, LineLongerThanTheLimitIsDroppedUpToItsEnd) {
    {
        SerialLineBuffer buffer(16);
        EXPECT_EQ(Cut(buffer, {"short\r\n", std::string(10, 'x'), std::string(10, 'y'), "zz\r\nnext\r\n>> "}),
                  (Lines{"short", "next"}));
        EXPECT_EQ(buffer.DroppedLines(), 1u);
        EXPECT_EQ(buffer.Pending(), ">> ");
    }
    {
        // Its line end came with it, as the last byte: a CR LF that follows ends it too.
        SerialLineBuffer buffer(16);
        EXPECT_EQ(Cut(buffer, {std::string(20, 'a') + "\r", "\nafter\r\n"}), Lines{"after"});
        EXPECT_EQ(buffer.DroppedLines(), 1u);
    }
    {
        // 10 MB without a line end in reads of 2047 bytes: what waits stays near the limit.
        SerialLineBuffer buffer;
        const std::string read(2047, 'x');
        std::size_t largest = 0;
        for (std::size_t sent = 0; sent < 10'000'000; sent += read.size()) {
            buffer.Append(read, [](std::string_view) { ADD_FAILURE() << "no line in the stream"; });
            largest = std::max(largest, buffer.Pending().size());
        }
        EXPECT_LE(largest, SerialLineBuffer::kDefaultLimit + read.size());
        EXPECT_EQ(Cut(buffer, {"tail\r\n>> state\r\n"}), Lines{">> state"});
        EXPECT_EQ(buffer.DroppedLines(), 1u);
    }
}
