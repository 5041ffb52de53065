#include "qdrmlib/RepeatedFault.h"

#include <cstdarg>

#include "qdrmlib/FormatText.h"
#include "qdrmlib/Log.h"

namespace qdrm::lib {

RepeatedFault::RepeatedFault(std::string what, std::chrono::steady_clock::duration period, Clock clock,
                             logger::LogType level)
    : m_what(std::move(what)), m_period(period), m_clock(std::move(clock)), m_level(level) {}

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
    if (!m_active) {
        QDRM_LOG(m_level, "%s: %s", m_what.c_str(), m_reason.c_str());
        if (m_echo) std::fprintf(m_echo, "%s: %s\n", m_what.c_str(), m_reason.c_str());
    } else {
        QDRM_LOG(m_level, "%s: %s (%llu more times since the last report)", m_what.c_str(), m_reason.c_str(),
                 static_cast<unsigned long long>(m_unreported));
        if (m_echo)
            std::fprintf(m_echo, "%s: %s (%llu more times since the last report)\n", m_what.c_str(), m_reason.c_str(),
                         static_cast<unsigned long long>(m_unreported));
    }
    m_active = true;
    m_lastLine = now;
    m_unreported = 0;
}

void RepeatedFault::Cleared() {
    std::lock_guard lock(m_mutex);
    if (!m_active) return;
    QDRM_LOG_INFO("%s: over, after %llu times", m_what.c_str(), static_cast<unsigned long long>(m_occurrences));
    if (m_echo)
        std::fprintf(m_echo, "%s: over, after %llu times\n", m_what.c_str(), static_cast<unsigned long long>(m_occurrences));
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
