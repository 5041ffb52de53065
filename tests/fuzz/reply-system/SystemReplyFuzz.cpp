// The reply to "system": any lines, no crash, and a ready record names the hardware.
#include "ReplyParserFuzz.h"
#include "qdrmapi/parsers/Parser_system.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qdrm;
    test::FuzzReplyBlock(data, size, [](test::TestLocalDevice& hub, const test::Lines& lines) {
        std::make_shared<api::parser::Parser_system>(hub)->Parse(lines);
        const auto record = hub.GetData_system();
        if (record->IsValid() && record->m_name.empty()) __builtin_trap();
    });
    return 0;
}
