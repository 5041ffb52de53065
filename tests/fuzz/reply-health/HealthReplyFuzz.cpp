// The reply to "health": any lines, no crash, and readings that are numbers.
#include <cmath>

#include "ReplyParserFuzz.h"
#include "qdrmapi/parsers/Parser_health.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qdrm;
    test::FuzzReplyBlock(data, size, [](test::TestLocalDevice& hub, const test::Lines& lines) {
        // The result of Parse is ignored on purpose of the check below: the readings must be
        // numbers even after a refused reply.
        std::make_shared<api::parser::Parser_health>(hub)->Parse(lines);
        const auto record = hub.GetData_health();
        // Only NaN traps here; an infinite reading passes. The four values are samples from
        // different parts of the record.
        for (const float value : {record->m_5vOne.m_current, record->m_12v.m_max, record->m_temperature.m_current,
                                  record->m_pulseWidthModulation})
            if (std::isnan(value)) __builtin_trap();
    });
    return 0;
}
