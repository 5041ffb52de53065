// Lines handed to the log file sink, from one thread and from several: the caller only
// queues the line; the writer batches it into the file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "qdrmlib/LoggingAppender_file.h"
#include "qdrmlib/Settings.h"

namespace {

using namespace qdrm::lib::logger;

class LogFolder {
public:
    LogFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qdrm-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) m_path = pattern;
        qdrm::lib::Settings::m_loggingPath = m_path;
        // A small size limit keeps the disk use of long runs low.
        m_sink = std::make_unique<LoggingAppender_file>(level::All, 64ull * 1024 * 1024);
    }
    ~LogFolder() {
        m_sink.reset();
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    LoggingAppender_file& Sink() { return *m_sink; }

private:
    std::filesystem::path m_path;
    std::unique_ptr<LoggingAppender_file> m_sink;
};

LogFolder& Folder() {
    static LogFolder folder;
    return folder;
}

const std::string kLine =
    "TaskManager(291) : Thu  5 14:03:07.123,456 : [###         ][DEBUG][4512:TaskManager:3] a typical line\n";

void BM_LogFileOutput(benchmark::State& state) {
    LoggingAppender_file& sink = Folder().Sink();
    for (auto _ : state) sink.Output(level::Info, kLine, kLine);
    sink.Flush(true);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLine.size()));
}
BENCHMARK(BM_LogFileOutput)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
