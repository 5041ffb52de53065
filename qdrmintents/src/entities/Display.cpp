/*
 * Fills a plural format with a number: "%lld USB Devices" and 3 give "3 USB Devices".
 */
#include "qdrmintents/entities/Display.h"

namespace qdrm::intents {

std::string TypeDisplayRepresentation::Count(long long count) const {
    std::string text = numericFormat;
    if (const auto at = text.find("%lld"); at != std::string::npos) text.replace(at, 4, std::to_string(count));
    return text;
}

}  // namespace qdrm::intents
