#include "qdrmlib/json/ValueCopy.h"

#include "json/Limits.h"

namespace qdrm::json {

void CopyValue(rapidjson::Value& out, const rapidjson::Value& in, rapidjson::Document::AllocatorType& allocator) {
    // The copy is built from the source's events in the target's memory, as the library's
    // own copy does, but through the limits.
    rapidjson::Document builder(&allocator);
    bool tooDeep = false;
    auto copy = [&](rapidjson::Document& handler) {
        detail::Limits<rapidjson::Document> limit(handler);
        const bool copied = in.Accept(limit);
        tooDeep = limit.TooDeep();
        return copied;
    };
    builder.Populate(copy);
    if (tooDeep) throw std::runtime_error(kTooDeepText);
    out = static_cast<rapidjson::Value&>(builder);  // moves the built value
}

}  // namespace qdrm::json
