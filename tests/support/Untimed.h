#pragma once
// JSON text with the clock's time of every connection object ("updated": milliseconds)
// written as 0, so that records holding one compare as whole texts.
#include <string>

#include "TextPattern.h"

namespace qdrm::test {

inline std::string Untimed(const std::string& text) {
    static const TextPattern updated("\"updated\":[0-9]+");
    return updated.Replace(text, "\"updated\":0");
}

}  // namespace qdrm::test
