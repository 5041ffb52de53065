#include "qdrmlib/RepeatedFault.h"

#include <cstdarg>

#include "qdrmlib/FormatText.h"
#include "qdrmlib/Log.h"

namespace qdrm::lib {

RepeatedFault::RepeatedFault(std::string what, std::chrono::steady_clock::duration period, Clock clock,
                             logger::LogType level)
    : m_what(std::move(what)), m_period(period), m_clock(std::move(clock)), m_level(level) {}

void RepeatedFault::Say(logger::LogType level, const std::string& line) const {
    QDRM_LOG(level, "%s", line.c_str());
    if (m_echo) std::fprintf(m_echo, "%s\n", line.c_str());
}

void RepeatedFault::Occurred(const char* format, ...) {
    const auto now = m_clock();
    std::lock_guard lock(m_mutex);
    ++m_occurrences;
    ++m_ever;
    va_list arguments;
    va_start(arguments, format);
    m_reason = FormatText(format, arguments);
    va_end(arguments);
    if (m_active && now - m_lastLine < m_period) {
        ++m_unreported;
        return;
    }
    std::string line = m_what + ": " + m_reason;
    if (m_active) line += " (" + std::to_string(m_unreported) + " more times since the last report)";
    Say(m_level, line);
    m_active = true;
    m_lastLine = now;
    m_unreported = 0;
}

void RepeatedFault::Cleared() {
    std::lock_guard lock(m_mutex);
    if (!m_active) return;
    Say(logger::level::Info, m_what + ": over, after " + std::to_string(m_occurrences) + " times");
    m_active = false;
    m_unreported = 0;
    m_occurrences = 0;
    m_reason.clear();
}

bool RepeatedFault::Active() const {
    std::lock_guard lock(m_mutex);
    return m_active;
}

std::string RepeatedFault::Reason() const {
    std::lock_guard lock(m_mutex);
    return m_reason;
}

std::uint64_t RepeatedFault::Occurrences() const {
    std::lock_guard lock(m_mutex);
    return m_ever;
}

}  // namespace qdrm::lib
