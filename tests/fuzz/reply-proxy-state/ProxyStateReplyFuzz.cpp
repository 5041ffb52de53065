// The reply to "proxy state": any lines, no crash, and every gate stored under its own
// port number.
#include "ReplyParserFuzz.h"
#include "qdrmapi/parsers/Parser_proxy_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qdrm;
    test::FuzzReplyBlock(data, size, [](test::TestLocalDevice& hub, const test::Lines& lines) {
        std::make_shared<api::parser::Parser_proxy_state>(hub)->Parse(lines);
        const api::IDataAccessorInstance<const api::data::proxy_state> record(hub.GetDeviceData().m_proxy_state);
        for (const auto& [port, gate] : record->m_gates)
            if (gate.m_index < 0 || static_cast<std::size_t>(gate.m_index) != port) __builtin_trap();
    });
    return 0;
}
