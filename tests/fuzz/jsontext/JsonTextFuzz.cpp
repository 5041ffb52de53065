// Raw TCP and WebSocket streams: bytes split into any pieces are cut without a crash into
// the same JSON texts, with the same end, as the same bytes read in one piece. The first
// byte chooses the session kind (bit 0: WebSocket, which drops byte-order marks) and the
// limit of a text (bit 1: 64 bytes, so that it is reached), the second the sizes of the
// pieces. A number standing alone is cut where its piece ends, so
// streams holding one are only checked for not crashing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qdrmhttp/server/JsonTextFramer.h"
#include "qdrmlib/json/JsonText.h"

namespace {

struct Cut {
    std::vector<std::string> texts;
    bool numberAlone = false;
    bool broken = false;
    bool tooLong = false;
    std::string pending;  // without the white space in front
};

// Takes every complete text now pending; false once the stream is broken.
bool TakeTexts(qdrm::http::JsonTextFramer& framer, Cut& cut) {
    rapidjson::Document text;
    for (;;) {
        switch (framer.Next(text)) {
            case qdrm::http::JsonTextFramer::Outcome::Text:
                cut.numberAlone = cut.numberAlone || text.IsNumber();
                cut.texts.push_back(qdrm::json::ToString(text, false));
                break;
            case qdrm::http::JsonTextFramer::Outcome::NeedMore:
                return true;
            case qdrm::http::JsonTextFramer::Outcome::Broken:
                cut.broken = true;
                return false;
            case qdrm::http::JsonTextFramer::Outcome::TooLong:
            // Without a budget share, never.
            case qdrm::http::JsonTextFramer::Outcome::OverBudget:
                cut.tooLong = true;
                return false;
        }
    }
}

// The pending text without the white space and finished comments in front: a comment
// may have gone with the text before it in one reading and not in another.
void Finish(const qdrm::http::JsonTextFramer& framer, Cut& cut) {
    if (cut.broken || cut.tooLong) return;
    std::string_view pending = framer.Pending();
    for (;;) {
        pending.remove_prefix(std::min(pending.size(), pending.find_first_not_of(" \t\r\n")));
        std::size_t end = std::string_view::npos;
        if (pending.starts_with("//")) {
            end = pending.find('\n');
            if (end != std::string_view::npos) ++end;
        } else if (pending.starts_with("/*")) {
            end = pending.find("*/", 2);
            if (end != std::string_view::npos) end += 2;
        }
        if (end == std::string_view::npos || pending.substr(0, end).find('\0') != std::string_view::npos) break;
        pending.remove_prefix(end);
    }
    cut.pending = pending;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const bool webSocket = (data[0] & 1) != 0;
    const std::size_t limit = (data[0] & 2) != 0 ? 64 : qdrm::http::JsonTextFramer::kMaxTextLength;
    std::uint32_t seed = data[1] | 1u;
    const std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);

    qdrm::http::JsonTextFramer whole(webSocket, limit);
    whole.Append(stream);
    Cut one;
    TakeTexts(whole, one);
    Finish(whole, one);

    qdrm::http::JsonTextFramer pieces(webSocket, limit);
    Cut many;
    for (std::size_t at = 0; at < stream.size();) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t length = 1 + (seed >> 16) % 16;
        pieces.Append(stream.substr(at, length));
        at += length;
        if (!TakeTexts(pieces, many)) break;
    }
    Finish(pieces, many);

    if (one.numberAlone || many.numberAlone) return 0;
    if (one.texts != many.texts || one.broken != many.broken || one.tooLong != many.tooLong || one.pending != many.pending) __builtin_trap();
    return 0;
}
