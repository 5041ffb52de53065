// Logging shuts down once per process and is never created again, so each case
// runs in a fresh process of its own.
#include <gtest/gtest.h>

#include <cstdlib>

#include "CapturingAppender.h"
#include "qdrmlib/Log.h"

namespace {

using namespace qdrm::lib::logger;

class LoggerShutdown : public ::testing::Test {
protected:
    void SetUp() override { ::testing::FLAGS_gtest_death_test_style = "threadsafe"; }
};

TEST_F(LoggerShutdown, AfterShutdownNothingIsHandedOutOrEnabled) {
    EXPECT_EXIT(
        {
            Logger* logger = default_logger();
            if (!logger || !logger->IsEnabled(level::Debug, "lib.task")) std::exit(2);
            struct Flushed : LoggingAppender {
                using LoggingAppender::LoggingAppender;
                void Flush(bool wait) override {
                    if (wait) std::fprintf(stderr, "flushed and waited\n");
                }
                void Output(LogType, std::string_view, std::string_view) override {}
            };
            logger->AddAppender<Flushed>(level::All);
            Logger::Shutdown();
            if (default_logger() != nullptr) std::exit(3);
            // A call site after shutdown does nothing and evaluates nothing.
            int evaluated = 0;
            QDRM_LOG_ERROR("late %d", ++evaluated);
            std::exit(evaluated == 0 ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "flushed and waited");
}

TEST_F(LoggerShutdown, ShutdownBeforeCreationLeavesNoLogger) {
    EXPECT_EXIT(
        {
            Logger::Shutdown();
            std::exit(default_logger() == nullptr ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
