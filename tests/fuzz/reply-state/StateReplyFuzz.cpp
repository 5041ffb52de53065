// The reply to "state", and the same lines as a "detail" breakdown: any lines, no crash,
// every port stored under its own number, and a reply taken only when it listed every port.
#include "ReplyParserFuzz.h"
#include "qdrmapi/parsers/Parser_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qdrm;
    test::FuzzReplyBlock(data, size, [](test::TestLocalDevice& hub, const test::Lines& lines) {
        hub.GetData_bd()->m_portCount = 8;
        auto parser = std::make_shared<api::parser::Parser_state>(hub);
        if (parser->Parse(lines))
            for (std::size_t port = 1; port <= 8; ++port)
                if (!hub.GetSlotState(port)) __builtin_trap();
        parser->ApplyPortErrorDetail(lines);
        parser->Parse(lines);
        for (const auto& [port, slot] : hub.GetData_state()->GetSlotStates())
            if (slot && (slot->m_port < 0 || static_cast<std::size_t>(slot->m_port) != port)) __builtin_trap();
    });
    return 0;
}
