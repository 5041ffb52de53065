#pragma once
// A log sink for death tests: writes each line to standard error, where the test's
// pattern can find it.
#include <cstdio>

#include "qdrmlib/Logger.h"

namespace qdrm::test {

class StderrAppender : public lib::logger::LoggingAppender {
public:
    using LoggingAppender::LoggingAppender;
    void Flush(bool) override { std::fflush(stderr); }
    void Output(lib::logger::LogType, std::string_view line, std::string_view) override {
        std::fprintf(stderr, "%.*s", static_cast<int>(line.size()), line.data());
    }

    // Adds one to the default logger for the given levels.
    static void Install(lib::logger::LogType mask) {
        lib::logger::default_logger()->AddAppender<StderrAppender>(mask);
    }
};

}  // namespace qdrm::test
