// The texts of a hub's command line: prompt lines, fatal lines, command texts, and the
// reply block the engine assembles.
#include <gtest/gtest.h>

#include "qdrmapi/device/CommandLineText.h"
#include "qdrmapi/device/ReplyBlock.h"

namespace {

using qdrm::api::PromptLine;

// The match is exact, trailing space included: "boot>> " is a prompt, while "boot>>" is not, nor
// is ">> state", where text follows. A line that ends like a prompt behind an unknown prefix gives
// Other instead of None, and so does ">> >> ".
TEST(CommandLineText, PromptLines) {
    const std::pair<const char*, PromptLine> rows[] = {
        {">> ", PromptLine::Normal},         {"boot>> ", PromptLine::MainBoot},
        {"bootd>> ", PromptLine::DisplayBoot}, {"bootp>> ", PromptLine::ProxyBoot},
        {"abc>> ", PromptLine::Other},      {">> >> ", PromptLine::Other},
        {">>", PromptLine::None},           {"> ", PromptLine::None},
        {">> state", PromptLine::None},     {"boot>>", PromptLine::None},
        {"", PromptLine::None},
    };
    for (const auto& [line, kind] : rows) EXPECT_EQ(qdrm::api::ClassifyPromptLine(line), kind) << '"' << line << '"';
}

TEST(CommandLineText, FatalLines) {
    // Both results are reused by the second call, so it must overwrite them: the empty message has
    // to replace " overheat".
    unsigned number = 0;
    std::string_view message;
    // Text ahead of the marker is allowed, and the message starts right after the colon with its
    // space kept.
    ASSERT_TRUE(qdrm::api::ReadFatalErrorLine("xy*FATAL ERROR E7: overheat", number, message));
    EXPECT_EQ(number, 7u);
    EXPECT_EQ(message, " overheat");
    // Without a colon the line still counts as fatal and its message is empty.
    ASSERT_TRUE(qdrm::api::ReadFatalErrorLine("*FATAL ERROR E123", number, message));
    EXPECT_EQ(number, 123u);
    EXPECT_EQ(message, "");
    // Each line breaks one part of the form: no number, no digits, a letter in place of the
    // digits, no leading star, a number too large for 32 bits, or a missing word.
    for (const char* line : {"*FATAL ERROR", "*FATAL ERROR E: x", "*FATAL ERROR Ex7:", "FATAL ERROR E7: x",
                             "*FATAL ERROR E99999999999: x", "*FATAL E7"})
        EXPECT_FALSE(qdrm::api::ReadFatalErrorLine(line, number, message)) << line;
}

TEST(CommandLineText, CommandTextsArePrintableAscii) {
    for (const char* text : {"state", "proxy gate open 3", "/port/led? port=1", "settings_set name a-b.c", "~"})
        EXPECT_TRUE(qdrm::api::IsValidCommandText(text)) << text;
    // The last text is built with its length because a plain literal would end at the NUL and
    // leave the valid text "nul".
    for (const std::string& text : {std::string("state\rboot"), std::string("state\nboot"), std::string("a\x03"),
                                   std::string("\x1b[A"), std::string("caf\xC3\xA9"), std::string("del\x7F"),
                                   std::string("tab\there"), std::string("nul\0x", 5)})
        EXPECT_FALSE(qdrm::api::IsValidCommandText(text));
}

TEST(CommandLineText, AClientsTextSplitsIntoLinesWithLfOrCrLfEndsAndNoBlankOnes) {
    using Lines = std::vector<std::string_view>;
    // A carriage return inside a line does not split it, but one at the very end of the text is
    // dropped even when no line feed follows.
    const std::pair<std::string_view, Lines> rows[] = {
        {"state\nid\n", {"state", "id"}},
        {"state\r\nid\r\n", {"state", "id"}},
        {"state\r\n\r\n\nid", {"state", "id"}},
        // Only one carriage return belongs to the line end: another stays and is refused.
        {"state\r\r\n", {"state\r"}},
        {"a\rb\n", {"a\rb"}},
        {"\r", {}},
        {"", {}},
    };
    for (const auto& [text, lines] : rows)
        EXPECT_EQ(qdrm::api::SplitCommandLines(text), lines) << ::testing::PrintToString(text);
}

TEST(ReplyBlock, KeepsInnerEmptyLinesAndGivesTheReplyWithoutEchoAndTrailingEmptyLines) {
    qdrm::api::ReplyBlock block;
    // The two empty lines ahead of the echo are never stored, so the first stored line is the
    // echo.
    for (const char* line : {"", "", ">> state", "a", "", "b\x03", "", ""}) block.Add(line);
    EXPECT_EQ(block.Lines(), (std::vector<std::string>{">> state", "a", "", "b\x03", "", ""}));
    EXPECT_EQ(block.First(), ">> state");
    // The lines are joined by line feeds with none added at the end, and the control byte shows as
    // the four characters \x03.
    EXPECT_EQ(block.LogText(), ">> state\na\n\nb\\x03\n\n");
    EXPECT_EQ(block.ReplyLines(), (std::vector<std::string>{"a", "", "b\x03"}));

    block.Clear();
    EXPECT_TRUE(block.Empty());
    EXPECT_TRUE(block.ReplyLines().empty());
    block.Add(">> id");
    EXPECT_TRUE(block.ReplyLines().empty()) << "an echo alone is an empty reply";
}

}  // namespace
