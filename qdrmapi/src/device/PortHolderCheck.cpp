/*
 * Remembers which other process holds a port, so that repeated checks ask only about that process.
 * While no holder is known, the full search runs at most once per rescan interval, and calls in
 * between answer "not held" without looking. The remembered holder is not tied to a port name, so
 * one instance serves one port.
 */
#include "qdrmapi/device/PortHolderCheck.h"

#include <utility>

namespace qdrm::api {

PortHolderCheck::PortHolderCheck()
    : PortHolderCheck(
          [](const std::string& port, lib::ProcessUsingFileInfo& holder) {
              boost::system::error_code ec;
              return lib::GetOtherProcessUsingFileShared(port, holder, ec, kSharedScan);
          },
          [](std::int32_t pid, const std::string& port) { return lib::ProcessHasFileOpen(pid, port); }) {}

PortHolderCheck::PortHolderCheck(FindHolder find, StillHolds holds, Clock::duration rescan)
    : m_find(std::move(find)), m_holds(std::move(holds)), m_rescan(rescan) {}

bool PortHolderCheck::IsHeld(const std::string& port, Clock::time_point now, lib::ProcessUsingFileInfo& holder) {
    if (m_holder.m_pid != 0) {
        if (m_holds(m_holder.m_pid, port)) {
            holder = m_holder;
            return true;
        }
        // It let go: the whole table tells whether another one holds the port too.
        m_holder = {};
        m_nextScan = {};
    }
    if (now < m_nextScan) return false;
    m_nextScan = now + m_rescan;
    // A failed search may leave details behind; clearing them keeps pid 0 meaning that no holder
    // is known.
    if (!m_find(port, m_holder)) {
        m_holder = {};
        return false;
    }
    holder = m_holder;
    return true;
}

}  // namespace qdrm::api
