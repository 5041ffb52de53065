#pragma once
// The log file sink. Logging threads only queue finished lines; the writer thread
// "Logging::file" batches them into the file "<executable>.log" in the logging folder.
// Every start of the program, and every file that passes the size limit, begins a new
// file; the 19 files before it stay as "<executable>-1.log" (newest) to "-19.log".
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qdrmlib/File.h"
#include "qdrmlib/LoggingAppender.h"
#include "qdrmlib/ThreadBits.h"
#include "qdrmplatform/FixedString.h"

namespace qdrm::lib::logger {

class Logger;

class LoggingAppender_file : public LoggingAppender {
public:
    // A file that has taken more log lines than this is closed and a new one begun.
    static constexpr std::uint64_t kRollThreshold = 256ull * 1024 * 1024;
    // Lines waiting for the writer; loggers wait while it is full.
    static constexpr std::size_t kQueueLines = 32;
    // The writer's batch.
    static constexpr std::size_t kBufferSize = 16 * 1024;
    // Older files kept beside the current one.
    static constexpr int kGenerations = 19;
    // Log files are readable by the owner's group, by no one else.
    static constexpr unsigned kFileMode = 0640;

    static constexpr std::string_view kContinuedInNext =
        "==================> CONTINUED IN NEXT LOG <==================\n";
    static constexpr std::string_view kContinuedFromPrevious =
        "==================> CONTINUED FROM PREVIOUS LOG <==================\n";

    // Takes the logging folder from qdrm::lib::Settings; opens nothing yet. Each file
    // begins with the header of `owner`, the logger that holds this sink (it still
    // exists while logging shuts down), or else of the default logger.
    explicit LoggingAppender_file(LogType mask, std::uint64_t rollThreshold = kRollThreshold, Logger* owner = nullptr);
    ~LoggingAppender_file() override;

    void Flush(bool wait) override;
    void Output(LogType type, std::string_view line, std::string_view message) override;
    void Forked(bool parent) override;

    // Closes the file and drops every later line.
    void CloseAndDisable();
    // Closes the file and moves it aside; the next line begins a new file.
    void CloseAndReopen();
    // Ends the current file with the continuation marker and begins a new one.
    void StartNewFile();

    // While held, lines are kept in memory (the first kHeldLines) and no file is opened
    // or moved aside: a program that may find itself a second instance holds its log
    // until it knows. Release writes what was kept and goes on as usual; Discard drops it
    // and every later line. A sink destroyed while held drops what it kept: however the
    // program ends, a start that never learned the log is its own leaves the file alone.
    void Hold();
    void Release();
    void Discard();
    static constexpr std::size_t kHeldLines = 1024;

    // While paused (a crash report copies the current file) the writer writes nothing.
    void SetPaused(bool paused);
    // The path of the current (or next) file; empty before the first file was opened.
    std::filesystem::path GetCurrentPath() const;
    bool IsEnabled() const { return m_enabled.load(); }

private:
    using Line = FixedString<1024>;
    using Buffer = FixedString<kBufferSize>;

    void StartWriter();
    void WakeWriter();
    void WriterBody();
    bool IsWriterThread() const;
    bool WriteOnce();
    bool Write(std::string_view bytes);
    bool OpenFile();
    void Roll();
    void CloseAndShuffle();
    void ShuffleOldLogFiles(const std::filesystem::path& primary, std::string_view extension);
    bool PopLine(Line& line);

    std::filesystem::path m_folder;
    Logger* const m_owner;

    // A ring of lines, oldest at m_queueHead.
    std::array<Line, kQueueLines> m_queue;
    std::size_t m_queueHead = 0;
    std::size_t m_queueCount = 0;
    std::mutex m_queueMutex;

    // Guards the file: the writer's batches, rolling to a new file and the calls that
    // close or replace it from other threads.
    mutable std::recursive_mutex m_fileMutex;
    File m_file;

    std::unique_ptr<ThreadBits> m_writerThread;
    std::atomic<std::thread::id> m_writerThreadId{};
    std::atomic<bool> m_writerStarted{false};
    // Set by whoever queues a line or asks for a flush; the writer clears it before a pass.
    std::atomic<bool> m_wake{false};
    // The writer is (about to be) asleep on its condition variable.
    std::atomic<bool> m_writerSleeping{false};

    std::atomic<std::uint64_t> m_bytesWritten{0};
    const std::uint64_t m_rollThreshold;
    std::atomic<bool> m_enabled{true};
    std::atomic<bool> m_paused{false};
    // Guarded by m_queueMutex.
    bool m_held = false;
    std::vector<std::string> m_heldLines;
    std::size_t m_heldDropped = 0;
    // Flush requests are numbered; a pass that began after request n and drained the
    // queue completes it.
    std::atomic<std::uint64_t> m_flushRequested{0};
    std::atomic<std::uint64_t> m_flushCompleted{0};
    bool m_continued = false;
};

}  // namespace qdrm::lib::logger
