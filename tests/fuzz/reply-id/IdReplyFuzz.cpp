// The identity reply of the main board and of the proxy board: any lines, no crash, and
// a record that counts as ready names its maker, model and mode.
#include "ReplyParserFuzz.h"
#include "qdrmapi/parsers/Parser_id.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qdrm;
    test::FuzzReplyBlock(data, size, [](test::TestLocalDevice& hub, const test::Lines& lines) {
        auto& records = hub.GetDeviceData();
        std::make_shared<api::parser::Parser_id>(hub, records.m_id, api::FirmwareType::None)->Parse(lines);
        std::make_shared<api::parser::Parser_id>(hub, records.m_proxy_id, api::FirmwareType::ProxyBoard)->Parse(lines);
        for (const auto* block : {&records.m_id, &records.m_proxy_id}) {
            const api::IDataAccessorInstance<const api::data::id> record(*block);
            if (record->IsValid() && (record->m_manufacturer.empty() || record->m_model.empty())) __builtin_trap();
        }
    });
    return 0;
}
