#include "qdrmhttp/server/JsonRpcTarget.h"

#include <string>

#include "qdrmhttp/uri/URI.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/IgnoringCase.h"

namespace qdrm::http {

namespace {

constexpr std::string_view kBrackets = "{[";

bool HasBracket(std::string_view text) noexcept { return text.find_first_of(kBrackets) != std::string_view::npos; }

// An argument whose bracket may start the JSON-RPC text: one named "jsonrpc", and one
// that is no name and value (the text itself, which may hold "=" in its strings).
bool MayCarryJsonRpc(std::string_view argument) {
    const std::size_t equals = argument.find('=');
    if (equals == std::string_view::npos) return true;
    const std::string name = DecodeURI(argument.substr(0, equals));
    return HasBracket(name) || EqualIgnoringCase(name, "jsonrpc");
}

}  // namespace

std::string_view TargetPath(std::string_view target) noexcept { return target.substr(0, target.find('?')); }

std::size_t FindJsonRpcText(std::string_view target, bool routePath, std::string* decoded) {
    const std::string_view path = TargetPath(target);
    const std::string decodedPath = DecodeURI(path);
    const bool textInPath = decodedPath.size() >= 2 && kBrackets.find(decodedPath[1]) != std::string_view::npos;
    if (!routePath || textInPath) {
        std::string whole = DecodeURI(target);
        const std::size_t start = whole.find_first_of(kBrackets);
        if (decoded && start != std::string::npos) *decoded = std::move(whole);
        return start;
    }
    if (path.size() == target.size()) return std::string::npos;

    // Decoding keeps "?", "&" and "=" (no escape holds them), so the decoded target is
    // the decoded pieces joined as they were.
    std::size_t offset = decodedPath.size() + 1;
    std::string_view query = target.substr(path.size() + 1);
    while (true) {
        const std::size_t ampersand = query.find('&');
        const std::string_view argument = query.substr(0, ampersand);
        const std::string piece = DecodeURI(argument);
        if (const std::size_t bracket = piece.find_first_of(kBrackets);
            bracket != std::string::npos && MayCarryJsonRpc(argument)) {
            if (decoded) *decoded = DecodeURI(target);
            return offset + bracket;
        }
        if (ampersand == std::string_view::npos) return std::string::npos;
        offset += piece.size() + 1;
        query.remove_prefix(ampersand + 1);
    }
}

TargetJsonRpc ReadTargetJsonRpc(std::string_view target, bool routePath) {
    TargetJsonRpc jsonRpc;
    jsonRpc.start = FindJsonRpcText(target, routePath, &jsonRpc.decoded);
    // The one parse of outside texts, with its limits (nesting depth among them).
    if (jsonRpc.Carried())
        jsonRpc.parsed = json::ParseJSONText(jsonRpc.document, std::string_view(jsonRpc.decoded).substr(jsonRpc.start));
    return jsonRpc;
}

}  // namespace qdrm::http
