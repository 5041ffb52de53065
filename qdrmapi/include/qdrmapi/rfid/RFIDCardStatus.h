#pragma once
// What a card reader last saw of its card.
#include <cstdint>

namespace qdrm::api {

enum class RFIDCardStatus : std::int32_t {
    None = 0,     // no card yet
    Present = 1,  // a card lies on the reader
    Removed = 2,  // the card was taken away
};

}  // namespace qdrm::api
