#pragma once
// A log sink for tests: keeps every line it is given.
#include <mutex>
#include <string>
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

    // The one capturing sink of this test program, added to the default logger once.
    static CapturingAppender& Instance() {
        static CapturingAppender* sink =
            lib::logger::default_logger()->AddAppender<CapturingAppender>(lib::logger::level::All);
        return *sink;
    }

private:
    std::mutex m_mutex;
    std::vector<Entry> m_entries;
};

}  // namespace qdrm::test
