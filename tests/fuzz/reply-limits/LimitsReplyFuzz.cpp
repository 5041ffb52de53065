// The reply to "limits": any lines, no crash, and rail ranges whose minimum never
// exceeds their maximum.
#include "ReplyParserFuzz.h"
#include "qdrmapi/parsers/Parser_limits.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qdrm;
    test::FuzzReplyBlock(data, size, [](test::TestLocalDevice& hub, const test::Lines& lines) {
        std::make_shared<api::parser::Parser_limits>(hub)->Parse(lines);
        const auto record = hub.GetData_limits();
        if (record->m_5v.m_min > record->m_5v.m_max || record->m_12v.m_min > record->m_12v.m_max) __builtin_trap();
    });
    return 0;
}
