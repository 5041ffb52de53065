#pragma once
// A log sink for tests: keeps every line it is given; and a section's debug lines on for a while.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qdrmlib/Logger.h"

namespace qdrm::test {

class CapturingAppender : public lib::logger::LoggingAppender {
public:
    using LoggingAppender::LoggingAppender;

    void Flush(bool) override {}
    void Output(lib::logger::LogType type, std::string_view line, std::string_view message) override {
        std::lock_guard lock(m_mutex);
        m_entries.push_back({type, std::string(line), std::string(message)});
    }

    struct Entry {
        lib::logger::LogType type;
        std::string line;
        std::string message;
    };

    std::vector<Entry> Take() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_entries, {});
    }
    // Lines whose message contains `text`.
    std::vector<Entry> Matching(std::string_view text) {
        std::lock_guard lock(m_mutex);
        std::vector<Entry> found;
        for (const Entry& e : m_entries)
            if (e.message.find(text) != std::string::npos) found.push_back(e);
        return found;
    }
    void Clear() {
        std::lock_guard lock(m_mutex);
        m_entries.clear();
    }

    // The one capturing sink of this test program, added to the default logger once; first
    // called before any thread that logs has started (a fixture's constructor), as the
    // logger's sinks may not change while another thread logs.
    static CapturingAppender& Instance() {
        static CapturingAppender* sink =
            lib::logger::default_logger()->AddAppender<CapturingAppender>(lib::logger::level::All);
        return *sink;
    }

private:
    std::mutex m_mutex;
    std::vector<Entry> m_entries;
};

// A section's DEBUG lines of the default logger, on while this lives (then as before).
class ScopedLogSection {
public:
    explicit ScopedLogSection(std::string section)
        : m_section(std::move(section)),
          m_was(lib::logger::default_logger()->GetSectionLevel(m_section) != lib::logger::level::None) {
        lib::logger::default_logger()->EnableSection(m_section, true);
    }
    ~ScopedLogSection() { lib::logger::default_logger()->EnableSection(m_section, m_was); }
    ScopedLogSection(const ScopedLogSection&) = delete;
    ScopedLogSection& operator=(const ScopedLogSection&) = delete;

private:
    const std::string m_section;
    const bool m_was;
};

}  // namespace qdrm::test
