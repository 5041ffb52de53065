/*
 * Checks that LogQuote returns texts of up to kMaxLogQuote bytes unchanged, and cuts longer ones
 * with a note of their full size.
 */
#include <gtest/gtest.h>

#include <string>

#include "qdrmlib/LogQuote.h"

namespace {

using qdrm::lib::kMaxLogQuote;
using qdrm::lib::LogQuote;

TEST(LogQuote, KeepsShortTextsAndCutsLongOnesAtACharacter) {
    const std::string full(kMaxLogQuote, 'a');
    // "é" is two bytes: one placed across the cut goes whole or not at all.
    const std::string accented = std::string(kMaxLogQuote - 1, 'a') + "\xC3\xA9" + std::string(100, 'b');
    // In the last case the two bytes of the accented letter straddle the limit, so one byte less
    // than kMaxLogQuote is kept, while the note counts the whole text.
    const struct {
        std::string text;
        std::string quoted;
    } cases[] = {
        {"", ""},
        {"short", "short"},
        {full, full},
        {full + "b", full + "... [" + std::to_string(kMaxLogQuote + 1) + " bytes in all]"},
        {std::string(4 * 1024 * 1024, 'x'), std::string(kMaxLogQuote, 'x') + "... [4194304 bytes in all]"},
        {accented, std::string(kMaxLogQuote - 1, 'a') + "... [" + std::to_string(accented.size()) + " bytes in all]"},
    };
    for (const auto& c : cases) EXPECT_EQ(LogQuote(c.text), c.quoted) << c.text.size();
}

}  // namespace
