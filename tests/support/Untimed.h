#pragma once
// JSON text with the clock's time of every connection object ("updated": milliseconds)
// written as 0, so that records holding one compare as whole texts.
#include <regex>
#include <string>

namespace qdrm::test {

inline std::string Untimed(const std::string& text) {
    static const std::regex updated("\"updated\":[0-9]+");
    return std::regex_replace(text, updated, "\"updated\":0");
}

}  // namespace qdrm::test
