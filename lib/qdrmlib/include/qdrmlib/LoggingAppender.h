#pragma once
#include <string_view>

#include "qdrmlib/LogType.h"

namespace qdrm::lib::logger {

// A sink of finished log lines. Output may be called from many threads at once.
class LoggingAppender {
public:
    explicit LoggingAppender(LogType mask) : m_mask(mask) {}
    virtual ~LoggingAppender() = default;
    LoggingAppender(const LoggingAppender&) = delete;
    LoggingAppender& operator=(const LoggingAppender&) = delete;

    // Pushes buffered lines out; with wait, returns once everything held is written.
    virtual void Flush(bool wait) = 0;
    // line is the whole line with prefix and final newline; message the message part alone.
    virtual void Output(LogType type, std::string_view line, std::string_view message) = 0;
    // Called once the default logger exists.
    virtual void Init() {}
    // Called after a fork, with true in the parent and false in the child.
    virtual void Forked(bool /*parent*/) {}

    const LogType m_mask;
};

}  // namespace qdrm::lib::logger
