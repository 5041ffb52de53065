#pragma once
// The mechanical gate in front of one port of a proxy board.
#include <cstdint>

namespace qdrm::api::data {

struct GateData {
    std::int32_t m_index = -1;  // port number
    std::int32_t m_milliAmps = 0;
    char m_state = 'U';  // 'O' open, 'C' closed, 'o' opening, 'c' closing, 'U' unknown
    bool m_stalled = false;
    bool m_disabled = false;
    bool m_timeout = false;
    bool m_hasTransition = false;
    std::int32_t m_transitionMilliAmps = 0;
    std::int64_t m_transitionMilliseconds = 0;
};

}  // namespace qdrm::api::data
