// The board description: any lines, no crash, a board within the bounds a reply may
// describe, a reply taken as read only when it leaves a board with ports, and location
// walks over whatever tree of chips the reply made that end.
#include "ReplyParserFuzz.h"
#include "qdrmapi/parsers/Parser_bd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qdrm;
    using api::parser::Parser_bd;
    test::FuzzReplyBlock(data, size, [](test::TestLocalDevice& hub, const test::Lines& lines) {
        auto parser = std::make_shared<Parser_bd>(hub);
        const bool read = parser->Parse(lines);
        {
            const auto board = hub.GetData_bd();
            if (read && !board->IsValid()) __builtin_trap();
            if (board->m_nodes.size() > Parser_bd::kMaxNodes || board->m_portCount > Parser_bd::kMaxPorts)
                __builtin_trap();
            for (const auto& node : board->m_nodes)
                if (node.m_ports.size() > Parser_bd::kMaxNodePorts) __builtin_trap();
        }
        parser->GetNodeLocationID(0);
        parser->SetNodeLocationIDs(0, 0x14100000, api::data::PortType::USB2);
        parser->GetPortMapText();
        parser->ClearPortLocationIDs();
    });
    return 0;
}
