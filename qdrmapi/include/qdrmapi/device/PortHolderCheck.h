#pragma once
// Whether another program holds a hub's serial port, asked before every attempt to open
// it. Reading every process's descriptors is costly on a busy machine, so the whole
// table is read at most once per rescan period; a holder found is then watched alone
// until it lets go.
#include <chrono>
#include <functional>
#include <string>

#include "qdrmlib/Process.h"

namespace qdrm::api {

class PortHolderCheck {
public:
    using Clock = std::chrono::steady_clock;
    // Another process holding the port (the whole table read), and whether one process
    // still holds it.
    using FindHolder = std::function<bool(const std::string& port, lib::ProcessUsingFileInfo& holder)>;
    using StillHolds = std::function<bool(std::int32_t pid, const std::string& port)>;

    static constexpr std::chrono::seconds kRescan{2};
    // How old a reading of the table, made for another port, may be to answer for this
    // one: hubs opened together (each collection reopens the idle ones) share one.
    static constexpr std::chrono::milliseconds kSharedScan{500};

    PortHolderCheck();
    PortHolderCheck(FindHolder find, StillHolds holds, Clock::duration rescan = kRescan);

    // True, with the holder, when another process holds the port.
    bool IsHeld(const std::string& port, Clock::time_point now, lib::ProcessUsingFileInfo& holder);

private:
    FindHolder m_find;
    StillHolds m_holds;
    const Clock::duration m_rescan;
    lib::ProcessUsingFileInfo m_holder;  // process id 0 while none is known
    Clock::time_point m_nextScan{};
};

}  // namespace qdrm::api
