// A text written event by event is the text of the document those events would build,
// so answers can be streamed without a client seeing any difference.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "FailureText.h"
#include "qdrmlib/Json.h"
#include "qdrmlib/json/JsonWriter.h"

namespace {

using qdrm::json::DocumentCreator;
using qdrm::json::JsonWriter;
using qdrm::json::ToString;
using qdrm::json::ValueReference;
using qdrm::test::FailureOf;

// This must be the text FailureOf gives when nothing was thrown; with any other text the EXPECT_NE
// checks would pass without proving anything.
constexpr const char* kNoFailure = "<no failure>";

// The same value as a document and as events: every kind of value, empty containers,
// texts that are not UTF-8 (as key and as value) and numbers no JSON text holds.
void BuildDocument(DocumentCreator& doc) {
    ValueReference root(doc);
    root["int"] = -42;
    root["big"] = std::numeric_limits<std::int64_t>::min();
    root["unsigned"] = std::numeric_limits<std::uint64_t>::max();
    // 5.05 has no exact binary form, so this member shows whether both ways print a float with the
    // same digits.
    root["float"] = 5.05f;
    root["double"] = 0.1;
    root["huge"] = 1e300;
    root["nan"] = std::nan("");
    root["infinite"] = -std::numeric_limits<double>::infinity();
    root["yes"] = true;
    root["text"] = "caf\xe9";
    root["caf\xe9"] = "key";
    root["emptyObject"].GetValue().SetObject();
    root["emptyArray"].GetValue().SetArray();
    ValueReference list = root["list"];
    list.push_back(1u);
    list.push_back("two");
    list.push_back()["three"]["four"] = 4.25;
    root["null"].GetValue().SetNull();
}

// The events must follow BuildDocument member for member and in the same order, because the texts
// are compared whole. A member added to one function needs its twin in the other.
void WriteEvents(JsonWriter& out) {
    out.StartObject();
    out.Member("int", -42);
    out.Member("big", std::numeric_limits<std::int64_t>::min());
    out.Member("unsigned", std::numeric_limits<std::uint64_t>::max());
    out.Member("float", 5.05f);
    out.Member("double", 0.1);
    out.Member("huge", 1e300);
    out.Member("nan", std::nan(""));
    out.Member("infinite", -std::numeric_limits<double>::infinity());
    out.Member("yes", true);
    out.Member("text", "caf\xe9");
    out.Member("caf\xe9", "key");
    out.Key("emptyObject").StartObject().EndObject();
    out.Key("emptyArray").StartArray().EndArray();
    out.Key("list").StartArray().Value(1u).Value(std::string("two"));
    // The first EndObject closes the value of "three", the second the list element around it.
    out.StartObject().Key("three").StartObject().Member("four", 4.25).EndObject().EndObject();
    out.EndArray();
    out.Key("null").Null();
    out.EndObject();
}

TEST(JsonWriter, WritesTheTextOfTheSameDocumentPrettyAndCompact) {
    DocumentCreator doc;
    BuildDocument(doc);
    for (const bool pretty : {true, false}) {
        JsonWriter out(pretty);
        WriteEvents(out);
        const std::string text = out.Take();
        EXPECT_EQ(text, ToString(doc.GetDocument(), pretty));
        // The byte E9 went in alone, which is not valid UTF-8. Neither é in UTF-8 (C3 A9) nor the
        // replacement character (EF BF BD) contains it, so finding it would mean the raw input
        // came through.
        EXPECT_EQ(text.find('\xe9'), std::string::npos) << "every text is UTF-8";
    }
    // A bare value at the top, as a document may hold one.
    JsonWriter single;
    single.Value(true);
    EXPECT_EQ(single.Take(), "true");
}

TEST(JsonWriter, ALongTextGrowsPastTheRoomMadeForIt) {
    DocumentCreator doc;
    ValueReference list(doc);
    list.GetValue().SetArray();
    // A writer made without an argument indents, so its text is compared with the pretty form
    // below.
    JsonWriter out;
    // The room asked for is far smaller than the result: 20000 entries of more than 20 characters
    // each pass 400000, so the text has to outgrow it.
    out.Reserve(1000);
    out.StartArray();
    for (int i = 0; i < 20000; ++i) {
        list.push_back()["entry"] = i * 0.5;
        out.StartObject().Member("entry", i * 0.5).EndObject();
    }
    out.EndArray();
    const std::string text = out.Take();
    EXPECT_GT(text.size(), 400000u);
    EXPECT_EQ(text, ToString(doc.GetDocument(), true));
}

TEST(JsonWriter, EventsOutOfOrderAndUnfinishedTextsThrow) {
    // Each case breaks one rule of order: closing what is not open or is of the other kind, a
    // value in an object without a key, a key without its value, a key outside an object, or a
    // second value at the top.
    EXPECT_NE(FailureOf([] { JsonWriter().EndObject(); }), kNoFailure);
    EXPECT_NE(FailureOf([] { JsonWriter().StartArray().EndObject(); }), kNoFailure);
    EXPECT_NE(FailureOf([] { JsonWriter().StartObject().Value(1); }), kNoFailure);
    EXPECT_NE(FailureOf([] { JsonWriter().StartObject().Key("a").EndObject(); }), kNoFailure);
    EXPECT_NE(FailureOf([] { JsonWriter().StartObject().Key("a").Key("b"); }), kNoFailure);
    EXPECT_NE(FailureOf([] { JsonWriter().StartObject().Value("a"); }), kNoFailure);
    EXPECT_NE(FailureOf([] { JsonWriter().StartArray().Key("a"); }), kNoFailure);
    EXPECT_NE(FailureOf([] { JsonWriter().Key("a"); }), kNoFailure);
    EXPECT_NE(FailureOf([] { JsonWriter().Value(1).Value(2); }), kNoFailure);
    EXPECT_EQ(FailureOf([] { JsonWriter().Take(); }), "The JSON text is not complete");
    // The array is closed but the object around it is not, so there is still no whole text to
    // take.
    EXPECT_EQ(FailureOf([] { JsonWriter().StartObject().Key("a").StartArray().EndArray().Take(); }),
              "The JSON text is not complete");
}

TEST(JsonWriter, NestingBeyondTheLimitThrows) {
    JsonWriter out;
    // The limit itself is allowed: kMaxDepth arrays may be open at once, and only the next one
    // throws.
    for (unsigned level = 0; level < qdrm::json::kMaxDepth; ++level) out.StartArray();
    EXPECT_EQ(FailureOf([&] { out.StartArray(); }), qdrm::json::kTooDeepText);
    // A second writer shows that a text of the greatest depth can also be finished. It is compact,
    // so the result holds nothing but brackets.
    JsonWriter deepest(false);
    for (unsigned level = 0; level < qdrm::json::kMaxDepth; ++level) deepest.StartArray();
    for (unsigned level = 0; level < qdrm::json::kMaxDepth; ++level) deepest.EndArray();
    EXPECT_EQ(deepest.Take(), std::string(qdrm::json::kMaxDepth, '[') + std::string(qdrm::json::kMaxDepth, ']'));
}

}  // namespace
