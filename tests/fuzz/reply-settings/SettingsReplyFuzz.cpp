// The reply to "settings_display" after a whole one of the same session: any lines, no
// crash, values without white space at their ends, and a reply that does not read leaves
// the settings listed before untouched.
#include "ReplyParserFuzz.h"
#include "qdrmapi/parsers/Parser_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qdrm;
    test::FuzzReplyBlock(data, size, [](test::TestLocalDevice& hub, const test::Lines& lines) {
        const auto parser = std::make_shared<api::parser::Parser_settings>(hub);
        if (!parser->Parse(test::Lines{"Current settings:", "settings_set beep 1"})) __builtin_trap();
        const auto before = hub.GetData_settings()->m_values;
        const bool read = parser->Parse(lines);
        const auto record = hub.GetData_settings();
        if (!record->m_values) return;
        if (!read && record->m_values != before) __builtin_trap();
        for (const auto& [name, value] : *record->m_values)
            if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) __builtin_trap();
    });
    return 0;
}
