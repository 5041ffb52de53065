/*
 * Turns an error into one line of text holding its domain, code, description and optional details,
 * with the errors beneath it nested inside.
 */
#include "qdrmintents/IntentsError.h"

namespace qdrm::intents {

namespace {

// Escapes quotes and backslashes so that the end of the value stays clear: a"b becomes "a\"b".
std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::string IntentsError::Describe() const {
    std::string text = "Error Domain=" + domain + " Code=" + std::to_string(code) + " " + Quoted(description);
    std::string info;
    const auto add = [&info](const char* key, const std::string& value) {
        info += (info.empty() ? "" : ", ") + std::string(key) + "=" + value;
    };
    if (failedURL) add("Failed URL", Quoted(*failedURL));
    add("NSLocalizedDescription", Quoted(description));
    if (failureReason) add("NSLocalizedFailureReason", Quoted(*failureReason));
    if (recoverySuggestion) add("NSLocalizedRecoverySuggestion", Quoted(*recoverySuggestion));
    // Recursion writes the whole chain of causes, each with its own UserInfo braces.
    if (underlying) add("NSUnderlyingError", underlying->Describe());
    return text + " UserInfo={" + info + "}";
}

}  // namespace qdrm::intents
