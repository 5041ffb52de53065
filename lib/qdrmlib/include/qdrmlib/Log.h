#pragma once
// Logging call sites. A line is only built when a logger exists and, for sectioned
// lines, when the section is enabled for the level; the arguments are not evaluated otherwise.
#include "qdrmlib/Logger.h"

#define QDRM_LOG(type, ...)                                                             \
    do {                                                                                \
        if (auto* qdrmLogger_ = ::qdrm::lib::logger::default_logger())                  \
            qdrmLogger_->log((type), __FILE__, __LINE__, __VA_ARGS__);                  \
    } while (0)

#define QDRM_LOG_SECTION(type, section, ...)                                            \
    do {                                                                                \
        auto* qdrmLogger_ = ::qdrm::lib::logger::default_logger();                      \
        if (qdrmLogger_ && qdrmLogger_->IsEnabled((type), (section)))                   \
            qdrmLogger_->log((type), __FILE__, __LINE__, __VA_ARGS__);                  \
    } while (0)

#define QDRM_LOG_ERROR(...) QDRM_LOG(::qdrm::lib::logger::level::Error, __VA_ARGS__)
#define QDRM_LOG_WARN(...) QDRM_LOG(::qdrm::lib::logger::level::Warn, __VA_ARGS__)
#define QDRM_LOG_INFO(...) QDRM_LOG(::qdrm::lib::logger::level::Info, __VA_ARGS__)
#define QDRM_LOG_TRACE(...) QDRM_LOG(::qdrm::lib::logger::level::Trace, __VA_ARGS__)
#define QDRM_LOG_DEBUG(section, ...) QDRM_LOG_SECTION(::qdrm::lib::logger::level::Debug, section, __VA_ARGS__)
#define QDRM_LOG_HEX(type, data, length)                                                \
    do {                                                                                \
        if (auto* qdrmLogger_ = ::qdrm::lib::logger::default_logger())                  \
            qdrmLogger_->logHex((type), __FILE__, __LINE__, (data), (length));          \
    } while (0)

// Logs "Assertion failed: <condition>" at ASSERT (which saves a crash report) and
// stops the process with a trap, once the line is in the log.
#define QDRM_ASSERT(condition)                                                          \
    do {                                                                                \
        if (!(condition)) {                                                             \
            if (auto* qdrmLogger_ = ::qdrm::lib::logger::default_logger()) {            \
                qdrmLogger_->log(::qdrm::lib::logger::level::Assert, __FILE__, __LINE__, \
                                 "Assertion failed: %s", #condition);                   \
                qdrmLogger_->Flush(true);                                               \
            }                                                                           \
            __builtin_trap();                                                           \
        }                                                                               \
    } while (0)
