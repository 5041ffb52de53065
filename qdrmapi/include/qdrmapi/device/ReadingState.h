#pragma once
// Where a reading that a hub may give stands for its clients: one answer, so that a
// client is told a reading it may wait for from one that is old or one the hub refuses.
#include <cstdint>

namespace qdrm::api {

enum class ReadingState : std::uint8_t {
    Current,     // read from the hub in this session, and followed since
    Awaited,     // being read (again): a short wait may bring it
    NotCurrent,  // its replies keep failing, or the hub stopped answering: not refreshed
    Refused,     // the hub's firmware refuses the command
};

}  // namespace qdrm::api
