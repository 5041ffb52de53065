// The cutting of a stream into JSON texts, byte by byte as it arrives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qdrmhttp/server/JsonTextFramer.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"

namespace {

using qdrm::http::JsonTextFramer;
using Outcome = JsonTextFramer::Outcome;

struct Cut {
    std::vector<std::string> texts;
    Outcome end = Outcome::NeedMore;
    rapidjson::ParseErrorCode error = rapidjson::kParseErrorNone;
};

// A text as the framer gives it back: parsed and written compact.
std::string Compact(const std::string& text) {
    rapidjson::Document document;
    qdrm::json::ParseJSONText(document, text);
    return qdrm::json::ToString(document, false);
}

// The texts of `stream` fed in pieces of `piece` bytes (0: whole), and how it ended.
Cut CutStream(const std::string& stream, std::size_t piece = 0, bool webSocket = false,
              std::size_t limit = JsonTextFramer::kMaxTextLength) {
    JsonTextFramer framer(webSocket, limit);
    Cut cut;
    if (piece == 0) piece = stream.size() + 1;
    for (std::size_t at = 0; at < stream.size() && cut.end == Outcome::NeedMore; at += piece) {
        framer.Append(std::string_view(stream).substr(at, piece));
        rapidjson::Document text;
        for (Outcome outcome; (outcome = framer.Next(text)) == Outcome::Text;)
            cut.texts.push_back(qdrm::json::ToString(text, false));
        cut.end = framer.Next(text);
        cut.error = framer.Error();
    }
    return cut;
}

TEST(JsonTextFramer, CutsEachTextWhereItEndsWhateverThePieces) {
    struct Case {
        std::string stream;
        std::vector<std::string> texts;
        Outcome end;
    };
    const std::vector<Case> cases = {
        {R"({"a":1}[2,3] "x" true null [-0.5e+2,0,1E-2])",
         {R"({"a":1})", "[2,3]", R"("x")", "true", "null", Compact("[-0.5e+2,0,1E-2]")},
         Outcome::NeedMore},
        // Brackets, quotes and comment marks inside strings are text.
        {R"({"a":"}]\"//\u0041"})", {R"({"a":"}]\"//A"})"}, Outcome::NeedMore},
        {"  // note\n /* more */ {\"a\":1} // after\n", {R"({"a":1})"}, Outcome::NeedMore},
        {R"([1,2,] {"a":1,})", {"[1,2]", R"({"a":1})"}, Outcome::NeedMore},
        {"[{\"a\":[]}, [[]] ]\n\n", {R"([{"a":[]},[[]]])"}, Outcome::NeedMore},
        // Not complete yet.
        {R"({"a":[1,2)", {}, Outcome::NeedMore},
        {"{\"a\":1} /* open", {R"({"a":1})"}, Outcome::NeedMore},
        // Never a text: the ones before it still are.
        {R"({"a":1} {"a" 1})", {R"({"a":1})"}, Outcome::Broken},
        {"[,1]", {}, Outcome::Broken},
        {"[1}", {}, Outcome::Broken},
        {"truex", {"true"}, Outcome::Broken},
        {"\"line\nend\"", {}, Outcome::Broken},
        {std::string("[1]\0[2]", 7), {"[1]"}, Outcome::Broken},
        {"\xEF\xBB\xBF{}", {}, Outcome::Broken},
        // Numbers a double cannot hold are found by the parse of the whole text.
        {"[1] [1e400]", {"[1]"}, Outcome::Broken},
    };
    for (const Case& c : cases) {
        for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
            SCOPED_TRACE(c.stream + " in pieces of " + std::to_string(piece));
            const Cut cut = CutStream(c.stream, piece);
            EXPECT_EQ(cut.texts, c.texts);
            EXPECT_EQ(cut.end, c.end);
        }
    }
}

TEST(JsonTextFramer, TakesANumberAtTheTopWhereItsPieceEnds) {
    // Nothing tells whether more digits are to come: the piece's end ends it.
    EXPECT_EQ(CutStream("01 -2.5e1").texts, (std::vector<std::string>{"0", "1", Compact("-2.5e1")}));
    EXPECT_EQ(CutStream("12", 1).texts, (std::vector<std::string>{"1", "2"}));
}

TEST(JsonTextFramer, SaysWhyAStreamIsBroken) {
    EXPECT_EQ(CutStream(R"({"a" 1})").error, rapidjson::kParseErrorObjectMissColon);
    EXPECT_EQ(CutStream("x").error, rapidjson::kParseErrorValueInvalid);
    EXPECT_EQ(CutStream("[1e400]").error, rapidjson::kParseErrorNumberTooBig);
    const Cut deep = CutStream(std::string(qdrm::json::kMaxDepth + 1, '['), 100);
    EXPECT_EQ(deep.end, Outcome::Broken);
    EXPECT_EQ(deep.error, qdrm::json::kParseErrorTooDeep);
    const std::string deepest = std::string(qdrm::json::kMaxDepth, '[') + std::string(qdrm::json::kMaxDepth, ']');
    EXPECT_EQ(CutStream(deepest, 7).texts.size(), 1u);
}

TEST(JsonTextFramer, DropsByteOrderMarksOnlyOnWebSockets) {
    const std::string marked = "\xEF\xBB\xBF{\"a\":1}\xEF\xBB\xBF \xEF\xBB\xBF[2]";
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
        const Cut cut = CutStream(marked, piece, true);
        EXPECT_EQ(cut.texts, (std::vector<std::string>{R"({"a":1})", "[2]"}));
        EXPECT_EQ(cut.end, Outcome::NeedMore);
    }
    EXPECT_EQ(CutStream("\xEF\xBB{}", 0, true).end, Outcome::Broken);
    // A mark after line ends, cut anywhere; in a raw stream the same bytes break it alike.
    const std::string afterLines = "\r\r\n\n\xEF\xBB\xBF[3]";
    for (std::size_t piece = 0; piece <= afterLines.size(); ++piece) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(CutStream(afterLines, piece, true).texts, std::vector<std::string>{"[3]"});
        EXPECT_EQ(CutStream("{" + afterLines, piece, true).end, Outcome::Broken);
        EXPECT_EQ(CutStream(afterLines, piece, false).end, Outcome::Broken);
    }
}

TEST(JsonTextFramer, KeepsNothingButTheTextStillComing) {
    JsonTextFramer framer(false);
    rapidjson::Document text;
    framer.Append("{\"a\":1}\r\n  ");
    ASSERT_EQ(framer.Next(text), Outcome::Text);
    EXPECT_TRUE(framer.Pending().empty());
    framer.Append(" \n");
    EXPECT_EQ(framer.Next(text), Outcome::NeedMore);
    EXPECT_TRUE(framer.Pending().empty());
    framer.Append("\n /* c */ [1, ");
    EXPECT_EQ(framer.Next(text), Outcome::NeedMore);
    EXPECT_EQ(framer.Pending(), "[1, ");
    framer.Append("2]");
    ASSERT_EQ(framer.Next(text), Outcome::Text);
    EXPECT_EQ(qdrm::json::ToString(text, false), "[1,2]");
}

TEST(JsonTextFramer, RefusesATextLongerThanTheLimitWhetherOrNotItEnds) {
    // A string that never ends, fed in small pieces, stops once it is over the limit.
    JsonTextFramer framer(true, 64);
    rapidjson::Document text;
    framer.Append(R"({"a":")");
    std::size_t fed = 6;
    Outcome outcome = Outcome::NeedMore;
    while (outcome == Outcome::NeedMore && fed < 1000) {
        framer.Append("xxxxxxxx");
        fed += 8;
        outcome = framer.Next(text);
    }
    EXPECT_EQ(outcome, Outcome::TooLong);
    EXPECT_LE(fed, 64u + 8u);
    // Nothing more is taken.
    framer.Append(R"("} {})");
    EXPECT_EQ(framer.Next(text), Outcome::TooLong);

    const std::string fits = "[\"" + std::string(60, 'x') + "\"]";
    EXPECT_EQ(CutStream(fits + fits, 0, false, 64).texts.size(), 2u);
    EXPECT_EQ(CutStream(fits + " [\"" + std::string(61, 'x') + "\"]", 0, false, 64).end, Outcome::TooLong);
    // A comment counts while it is open, and not with the text after it.
    EXPECT_EQ(CutStream("/*" + std::string(70, ' ') + "*/[]", 0, false, 64).end, Outcome::TooLong);
    EXPECT_EQ(CutStream("/*" + std::string(40, ' ') + "*/" + fits, 0, false, 64).texts.size(), 1u);
}

// Two framers sharing a small budget: a text grows as far as the budget leaves room
// past its free part, the framer without room stops for good, and an emptied buffer
// gives its part back.
TEST(JsonTextFramer, GrowsOnlyAsFarAsItsShareOfTheBudgetCovers) {
    qdrm::http::MemoryBudget budget(1000);
    qdrm::http::BudgetShare firstShare(budget, 100), secondShare(budget, 100);
    JsonTextFramer first(false, JsonTextFramer::kMaxTextLength, &firstShare);
    JsonTextFramer second(false, JsonTextFramer::kMaxTextLength, &secondShare);
    rapidjson::Document text;
    first.Append(R"({"a":")" + std::string(700, 'x'));
    ASSERT_EQ(first.Next(text), Outcome::NeedMore);
    EXPECT_GE(budget.Taken(), 606u);
    EXPECT_LE(budget.Taken(), budget.Limit());

    // The second gets what is left, then no more.
    second.Append(R"({"b":")");
    Outcome outcome = Outcome::NeedMore;
    std::size_t fed = 6;
    while (outcome == Outcome::NeedMore && fed < 2000) {
        second.Append(std::string(50, 'y'));
        fed += 50;
        outcome = second.Next(text);
    }
    EXPECT_EQ(outcome, Outcome::OverBudget);
    EXPECT_LE(fed - 50, 100 + budget.Limit() - 606);
    EXPECT_LE(budget.Taken(), budget.Limit());
    second.Append(R"("})");
    EXPECT_EQ(second.Next(text), Outcome::OverBudget);

    // The first text ends: its part goes back, and the budget has room again.
    first.Append(R"("})");
    ASSERT_EQ(first.Next(text), Outcome::Text);
    EXPECT_EQ(text["a"].GetStringLength(), 700u);
    EXPECT_EQ(firstShare.Taken(), 0u);
    EXPECT_EQ(budget.Taken(), secondShare.Taken());
    first.Append(R"([")" + std::string(700, 'z') + R"("])");
    EXPECT_EQ(first.Next(text), Outcome::Text);
}

}  // namespace
