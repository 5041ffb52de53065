// A text made around one large string of its value is the text ToString makes, made in
// the string's own memory when the room behind it holds what goes around it.
#include <gtest/gtest.h>

#include <string>

#include "qdrmlib/Json.h"
#include "qdrmlib/json/JsonText.h"

namespace {

using qdrm::json::DocumentCreator;
using qdrm::json::ToString;
using qdrm::json::ToStringAround;
using qdrm::json::ValueReference;

std::size_t g_asked = 0;
bool Grant(std::size_t bytes) {
    g_asked += bytes;
    return true;
}
bool Refuse(std::size_t) { return false; }

TEST(JsonTextAround, IsTheTextOfTheValueMadeInThePiecesMemoryWhenItFits) {
    struct Case {
        const char* name;
        std::string piece;
        // Room behind the piece; whether the reply refers to it.
        std::size_t behind;
        bool referred;
        // The text is made in the piece's memory.
        bool inPlace;
    };
    const std::string base64 = "QUJD+/=" + std::string(5000, 'x');
    for (const Case& c : {
             Case{"in place", base64, 4096, true, true},
             Case{"short", "z", 4096, true, true},
             Case{"no room behind", base64, 0, true, false},
             Case{"not referred to", base64, 4096, false, false},
             Case{"to be escaped", base64 + "\"", 4096, true, false},
             Case{"not ASCII", base64 + "\xC3\xA9", 4096, true, false},
         }) {
        for (const bool pretty : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (pretty ? " pretty" : " compact"));
            std::string piece = c.piece;
            piece.reserve(piece.size() + c.behind);
            const char* const memory = piece.data();
            DocumentCreator doc;
            ValueReference root(doc);
            root["jsonrpc"] = "2.0";
            root["id"] = "a \"long\" id";
            if (c.referred)
                root["result"].GetValue().SetString(
                    rapidjson::StringRef(piece.data(), static_cast<rapidjson::SizeType>(piece.size())));
            else
                root["result"] = c.piece;
            root["after"].GetValue().SetArray().PushBack(7, doc.GetDocument().GetAllocator());
            const std::string expected = ToString(doc.GetDocument(), pretty);
            g_asked = 0;
            const std::string text = ToStringAround(doc.GetDocument(), pretty, &Grant, piece);
            EXPECT_EQ(text, expected);
            EXPECT_EQ(text.data() == memory, c.inPlace);
            // The piece goes into the text, or stays as it was.
            EXPECT_EQ(piece.empty(), c.inPlace);
            EXPECT_EQ(g_asked, c.inPlace ? 0 : text.size());
            if (!c.inPlace) {
                EXPECT_EQ(piece, c.piece);
                EXPECT_THROW(ToStringAround(doc.GetDocument(), pretty, &Refuse, piece), qdrm::json::NoRoomForText);
            }
        }
    }
}

}  // namespace
