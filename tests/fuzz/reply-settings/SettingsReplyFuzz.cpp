// The reply to "settings_display": any lines, no crash, and values without white space
// at their ends.
#include "ReplyParserFuzz.h"
#include "qdrmapi/parsers/Parser_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qdrm;
    test::FuzzReplyBlock(data, size, [](test::TestLocalDevice& hub, const test::Lines& lines) {
        std::make_shared<api::parser::Parser_settings>(hub)->Parse(lines);
        const auto record = hub.GetData_settings();
        if (!record->m_values) return;
        for (const auto& [name, value] : *record->m_values)
            if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) __builtin_trap();
    });
    return 0;
}
