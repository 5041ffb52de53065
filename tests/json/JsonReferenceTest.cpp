/*
 * Checks the JSON reference classes by building, reading and printing small documents. Tests of
 * writing mostly change a DocumentCreator through a ValueReference and compare the compact text,
 * so the order of members counts as well as their values. Reads go through ConstValueReference,
 * which gives null for what is absent, while wrong writes end in a std::runtime_error whose
 * message is the condition that failed. The last tests cover type names, parse error texts, the
 * indented form and the shape a JSON-RPC request must have.
 */
#include <gtest/gtest.h>

#include <gsl/narrow>
#include <stdexcept>
#include <string>

#include "qdrmlib/Json.h"
#include "qdrmplatform/FixedString.h"

namespace {

using qdrm::json::ConstValueReference;
using qdrm::json::DocumentCreator;
using qdrm::json::DocumentCreatorReference;
using qdrm::json::ToString;
using qdrm::json::ValueReference;

std::string Compact(const DocumentCreator& doc) { return ToString(doc.GetDocument(), false); }

// Parses `text` into the creator's document.
void Load(DocumentCreator& doc, const char* text) {
    // ASSERT_TRUE needs a function that returns void, and it leaves only Load: after a failed
    // parse the calling test still goes on.
    ASSERT_TRUE(qdrm::json::ParseJSONText(doc.GetDocument(), text)) << text;
}

// The message of the std::runtime_error that `action` throws; empty when none.
template <typename Action>
std::string FailedCondition(Action action) {
    try {
        // Exceptions of other types are not caught here, so they fail the test instead of passing
        // for a failed condition.
        action();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return {};
}

TEST(ValueReference, MemberAccessCreatesEveryMissingLevel) {
    DocumentCreator doc;
    // The result is dropped because the two lookups alone do the work: each adds its missing
    // member as an empty object.
    ValueReference{doc}["a"]["b"];
    EXPECT_EQ(Compact(doc), R"({"a":{"b":{}}})");
    // An existing member is found, not added again.
    ValueReference{doc}["a"]["c"] = 1;
    ValueReference{doc}[std::string("a")]["c"] = 2;
    EXPECT_EQ(Compact(doc), R"({"a":{"b":{},"c":2}})");
    // Keys may hold any bytes; lengths, not terminators, decide.
    ValueReference{doc}[std::string_view("k\0x", 3)] = "nul";
    // "k" is a prefix of the three-byte key k, NUL, x. If keys ended at the first NUL, both would
    // name one member and the second write would replace "nul".
    ValueReference{doc}[qdrm::FixedString<8>("k")] = "plain";
    EXPECT_EQ(ConstValueReference(doc)[std::string_view("k\0x", 3)], "nul");
    EXPECT_EQ(ConstValueReference(doc)["k"], "plain");
}

TEST(ValueReference, PushBackTurnsAnEmptyObjectIntoAnArray) {
    DocumentCreator doc;
    ValueReference root(doc);
    // A new member starts as an empty object, and the first push_back turns it into an array. An
    // object that already has members is refused, as the misuse test shows.
    root["list"].push_back(1u);
    EXPECT_EQ(Compact(doc), R"({"list":[1]})");
    root["list"].push_back(2u);
    root["list"].push_back(std::uint8_t{255});
    root["list"].push_back(std::uint16_t{65535});
    root["list"].push_back(true);
    root["list"].push_back("text");
    root["list"].push_back(std::string("copy"));
    // Without an argument push_back appends an element and returns a reference to it, which the
    // lookup then fills as an object.
    root["list"].push_back()["inner"] = 3;
    EXPECT_EQ(Compact(doc), R"({"list":[1,2,255,65535,true,"text","copy",{"inner":3}]})");
    EXPECT_TRUE(ConstValueReference(doc)["list"][2]->IsUint());
}

TEST(ValueReference, MisuseThrowsTheFailedCondition) {
    DocumentCreator doc;
    // The object needs its member "x": an empty one would accept push_back and become an array.
    Load(doc, R"({"object":{"x":1},"null":null,"text":"t","array":[],"number":5})");
    ValueReference root(doc);
    for (const char* member : {"object", "null", "text"})
        EXPECT_EQ(FailedCondition([&] { root[member].push_back(1u); }), "IsArray()") << member;
    // The reverse change does not exist: an empty array stays an array, and looking up a key in it
    // throws.
    for (const char* member : {"array", "number"})
        EXPECT_EQ(FailedCondition([&] { root[member]["key"]; }), "IsObject()") << member;
    EXPECT_EQ(FailedCondition([&] { root[static_cast<const char*>(nullptr)]; }), "str != 0");
    // The library's own preconditions throw the same way.
    EXPECT_EQ(FailedCondition([&] { (void)ConstValueReference(doc)["object"]->Size(); }), "IsArray()");
    // A document whose contents moved away has no allocator left.
    rapidjson::Document moved(std::move(doc.GetDocument()));
    // SetObject needs no allocator, so the root is an object again and the lookup passes the type
    // check. It fails only when it needs memory for the new member.
    doc.GetDocument().SetObject();
    EXPECT_EQ(FailedCondition([&] { root["new"]; }), "allocator_");
    // Nothing was changed by the failed calls.
    EXPECT_EQ(ToString(moved, false), R"({"object":{"x":1},"null":null,"text":"t","array":[],"number":5})");
}

TEST(ValueReference, AssignsNumbersWithTheirSignedness) {
    DocumentCreator doc;
    ValueReference root(doc);
    root["signed"] = std::int8_t{-5};
    // The largest unsigned 64-bit value would come out negative if it passed through a signed
    // type.
    root["unsigned"] = std::uint64_t{18446744073709551615u};
    root["float"] = 0.5f;
    root["bool"] = false;
    root["overwritten"]["deep"] = 1;
    // Assigning a number drops the object that was there, together with "deep", and the member
    // keeps its place in the order.
    root["overwritten"] = 7;
    EXPECT_EQ(Compact(doc), R"({"signed":-5,"unsigned":18446744073709551615,"float":0.5,"bool":false,"overwritten":7})");
    ConstValueReference read(doc);
    // The compact text does not tell how RapidJSON stores a number, so the stored kind is asked
    // for directly.
    EXPECT_TRUE(read["signed"]->IsInt64());
    EXPECT_TRUE(read["unsigned"]->IsUint64());
    EXPECT_TRUE(read["float"]->IsDouble());
}

TEST(ValueReference, AssignsTextsByCopy) {
    DocumentCreator doc;
    ValueReference root(doc);
    {
        std::string shortLived = "from a string";
        root["string"] = shortLived;
        // Offset 5 of "from a string" is the letter a, and the view ends there without a
        // terminator. A copy that looked for one would take "a string".
        root["view"] = std::string_view(shortLived).substr(5, 1);
        // The same length is written over the old text, so a member that still pointed at this
        // memory would not print the expected text.
        shortLived.assign(shortLived.size(), '#');
    }
    // All 16 characters arrive, so the 4 is no limit on the length of the text.
    root["fixed"] = qdrm::FixedString<4>("longer than four");
    // A default string_view has a null data pointer, yet it must give an empty string and not a
    // JSON null.
    root["empty"] = std::string_view();
    EXPECT_EQ(Compact(doc), R"({"string":"from a string","view":"a","fixed":"longer than four","empty":""})");
}

// A document grows from the creator's own memory into the heap, and a text parsed into
// it replaces what it held; either way nothing it holds is lost or overwritten.
TEST(ValueReference, DocumentsLargerThanTheCreatorsOwnMemoryKeepEveryValue) {
    DocumentCreator doc;
    ValueReference root(doc);
    std::string expected = "{";
    for (int i = 0; i < 400; ++i) {
        const std::string name = "member" + std::to_string(i);
        // Lengths run from 0 to 36 and letters from a to z, so empty, short and long texts are
        // mixed. Member 40, for example, holds "ooo": 40 % 37 is 3 and 40 % 26 is 14.
        const std::string value = std::string(i % 37, 'a' + i % 26);
        // Both strings end with this turn of the loop, so the document has to copy the key as well
        // as the value.
        root[name] = value;
        expected += (i ? ",\"" : "\"") + name + "\":\"" + value + "\"";
    }
    expected += "}";
    EXPECT_EQ(Compact(doc), expected);

    Load(doc, R"({"parsed":[1,2,3]})");
    for (int i = 0; i < 200; ++i) ValueReference(doc)["parsed"].push_back(std::string(40, 'x'));
    // Three parsed elements and 200 appended ones make 203, so 202 is the last index and 2 is the
    // last parsed number.
    EXPECT_EQ(doc.GetDocument()["parsed"].Size(), 203u);
    EXPECT_EQ(doc.GetDocument()["parsed"][202].GetString(), std::string(40, 'x'));
    EXPECT_EQ(doc.GetDocument()["parsed"][2].GetInt(), 3);
}

TEST(ValueReference, AssigningAnotherValueCopiesItDeeply) {
    DocumentCreator answer;
    {
        // The request is destroyed before the answer is printed, so the answer must not share any
        // of its memory.
        DocumentCreator request;
        Load(request, R"({"id":{"nested":[1,"two"]},"method":"m"})");
        ValueReference{answer}["id"] = ConstValueReference(request)["id"];
        // Between two writable references the value is copied too, not the reference.
        ValueReference{answer}["method"] = ValueReference(request)["method"];
        ValueReference{answer}["list"].push_back(ValueReference(request)["id"]);
    }
    EXPECT_EQ(Compact(answer), R"({"id":{"nested":[1,"two"]},"method":"m","list":[{"nested":[1,"two"]}]})");

    // A value may take the place of its own child.
    ValueReference id = ValueReference(answer)["id"];
    // The assignment changes the value that id refers to, not the reference itself. The source
    // lies inside the value being replaced, so it has to be kept until the old object is gone.
    id = id["nested"];
    EXPECT_EQ(Compact(answer), R"({"id":[1,"two"],"method":"m","list":[{"nested":[1,"two"]}]})");
}

TEST(ValueReference, DocumentReferenceLetsTheReceiverChangeTheRoot) {
    DocumentCreator doc;
    doc.GetDocument().SetNull();
    DocumentCreatorReference reference(doc);
    // The root was null, so constructing the reference is what made it an object.
    EXPECT_TRUE(doc.GetDocument().IsObject());
    reference.Root().SetArray();
    reference.push_back("batch");
    EXPECT_EQ(Compact(doc), R"(["batch"])");
}

TEST(ConstValueReference, ReadingNeverThrows) {
    DocumentCreator doc;
    Load(doc, R"({"name":"AbC-\u00e9","list":[10,20],"number":3})");
    ConstValueReference root(doc);
    EXPECT_TRUE(root["missing"]->IsNull());
    EXPECT_TRUE(root["number"]["key"]->IsNull());
    EXPECT_TRUE(root["list"]["key"]->IsNull());
    // The list has the indexes 0 and 1, so both 2 and -1 miss and give null.
    EXPECT_TRUE(root["list"][2]->IsNull());
    EXPECT_TRUE(root["list"][-1]->IsNull());
    EXPECT_TRUE(root["number"][0]->IsNull());
    EXPECT_EQ(root["list"][1u]->GetInt(), 20);
    // Addresses are compared here: a miss refers to the shared NullValue and does not make a null
    // of its own.
    EXPECT_EQ(&root["missing"].GetValue(), &ConstValueReference::NullValue);

    // Only a string with the same bytes equals a text: null is not "", the number 3 is not "3",
    // and a prefix is not enough.
    EXPECT_FALSE(root["missing"] == "");
    EXPECT_EQ(root["missing"].lower(), "");
    EXPECT_FALSE(root["number"] == "3");
    EXPECT_TRUE(root["name"] == "AbC-\xc3\xa9");
    EXPECT_FALSE(root["name"] == "AbC-");
    EXPECT_FALSE(root["name"] == static_cast<const char*>(nullptr));
    EXPECT_EQ(root["name"].lower(), "abc-\xc3\xa9");
}

TEST(ConstValueReference, IteratesMembersAndElementsInOrder) {
    DocumentCreator doc;
    // "b" stands before "a", so sorted members would give a different text below.
    Load(doc, R"({"object":{"b":1,"a":2},"array":["x","y"],"scalar":5})");
    ConstValueReference root(doc);

    std::string seen;
    for (const auto& [key, value] : root["object"]) seen += std::string(key->GetString()) + "=" + std::to_string(value->GetInt()) + ";";
    EXPECT_EQ(seen, "b=1;a=2;");

    seen.clear();
    // For an array the key is the element's index as a JSON integer, so the same loop form serves
    // both containers.
    for (const auto& [key, value] : root["array"]) {
        ASSERT_TRUE(key->IsInt64());
        seen += std::to_string(key->GetInt64()) + "=" + value->GetString() + ";";
    }
    EXPECT_EQ(seen, "0=x;1=y;");

    // Values that are not containers give an empty range, so a caller may loop over them without
    // checking the type.
    EXPECT_TRUE(root["scalar"].begin() == root["scalar"].end());
    EXPECT_TRUE(root["missing"].begin() == root["missing"].end());
}

TEST(JsonText, NamesTypesAndParseErrors) {
    EXPECT_STREQ(qdrm::json::TypeString(rapidjson::kNullType), "null");
    EXPECT_STREQ(qdrm::json::TypeString(rapidjson::kNumberType), "number");
    // RapidJSON numbers its types from 0 to 6, so 7 is the first value without a name.
    EXPECT_STREQ(qdrm::json::TypeString(static_cast<rapidjson::Type>(7)), "?");
    EXPECT_STREQ(qdrm::json::GetRapidJsonParseErrorString(rapidjson::kParseErrorDocumentEmpty), "The document is empty");
    EXPECT_STREQ(qdrm::json::GetRapidJsonParseErrorString(rapidjson::kParseErrorStringUnicodeEscapeInvalidHex),
                 "Incorrect hex digit after \\u escape in string");
    // The depth limit has a code of its own: another stopped parse does not read as it.
    EXPECT_NE(qdrm::json::kParseErrorTooDeep, rapidjson::kParseErrorTermination);
    EXPECT_STREQ(qdrm::json::GetRapidJsonParseErrorString(rapidjson::kParseErrorTermination),
                 "Terminate parsing due to Handler error");
    EXPECT_STREQ(qdrm::json::GetRapidJsonParseErrorString(qdrm::json::kParseErrorTooDeep),
                 "The document is nested too deeply");
    EXPECT_STREQ(qdrm::json::GetRapidJsonParseErrorString(static_cast<rapidjson::ParseErrorCode>(19)), "unknown");
}

TEST(JsonText, PrettyFormIndentsByTwo) {
    DocumentCreator doc;
    Load(doc, R"({"a":[1,2]})");
    EXPECT_EQ(ToString(doc.GetDocument(), false), R"({"a":[1,2]})");
    EXPECT_EQ(ToString(doc.GetDocument(), true), "{\n  \"a\": [\n    1,\n    2\n  ]\n}");
}

TEST(JsonRpcPacket, ValidatesTheShapeOfARequest) {
    struct Case {
        const char* packet;
        bool valid;
    };
    // Together the rows give the rule: an object with "jsonrpc" as the string 2.0 or "version" as
    // 1.1, and with "method" and "id" both present and not null. Their types are not checked, so
    // method 7 with id [] passes. A batch is not a request itself, even when its element is valid.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","method":"m","id":1})", true},
        {R"({"jsonrpc":"2.0","method":"m"})", false},
        {R"({"jsonrpc":"2.0","method":"m","id":null})", false},
        {R"({"version":"1.1","method":"m","id":1})", true},
        {R"({"jsonrpc":null,"version":"1.1","method":"m","id":"x"})", true},
        {R"({"method":"m","id":1})", false},
        {R"({"jsonrpc":"1.0","version":"2.0","method":"m","id":1})", false},
        {R"({"jsonrpc":2.0,"method":"m","id":1})", false},
        {R"({"jsonrpc":"2.0","method":null,"id":1})", false},
        {R"({"jsonrpc":"2.0","method":7,"id":[]})", true},
        {R"([{"jsonrpc":"2.0","method":"m","id":1}])", false},
        {R"("text")", false},
    };
    for (const Case& c : cases) {
        rapidjson::Document packet;
        packet.Parse(c.packet);
        ASSERT_FALSE(packet.HasParseError()) << c.packet;
        EXPECT_EQ(qdrm::json::ValidateJsonRPCPacket(packet), c.valid) << c.packet;
    }
}

}  // namespace
