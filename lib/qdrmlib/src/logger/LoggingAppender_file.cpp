#include "qdrmlib/LoggingAppender_file.h"

#include <boost/system/system_error.hpp>
#include <chrono>
#include <string>
#include <system_error>
#include <utility>

#include "qdrmlib/Log.h"
#include "qdrmlib/Process.h"
#include "qdrmlib/Settings.h"

namespace qdrm::lib::logger {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr const char* kFallbackName = "qdrm-logging.log";

// Set while a thread starts the writer: ThreadBits logs while it starts and stops, and
// those lines must not try to start the writer again.
thread_local bool t_startingWriter = false;
// Set while the writer thread is inside a pass, so that its own trouble reports never
// start a nested pass.
thread_local bool t_inWriterPass = false;

void SleepOneMillisecond() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

}  // namespace

LoggingAppender_file::LoggingAppender_file(LogType mask, std::uint64_t rollThreshold, Logger* owner)
    : LoggingAppender(mask),
      m_folder(Settings::m_loggingPath),
      m_owner(owner),
      m_writerThread(std::make_unique<ThreadBits>("%s", "Logging::file")),
      m_rollThreshold(rollThreshold) {}

LoggingAppender_file::~LoggingAppender_file() {
    // A program that ends with its log still held never learned that the log is its own
    // (a start that waited for another instance's folder): what it held is dropped.
    bool held = false;
    {
        std::lock_guard lock(m_queueMutex);
        held = m_held;
    }
    if (held) Discard();
    // The writer writes what is queued before it ends; one stopped before its body began
    // wrote nothing, and the lines it was started for are written here.
    m_writerThread->Stop();
    t_inWriterPass = true;
    try {
        WriteOnce();
    } catch (const std::exception&) {
        // The file could not be written: the lines are lost with the sink.
    }
    t_inWriterPass = false;
    std::lock_guard file(m_fileMutex);
    m_file.Close();
}

bool LoggingAppender_file::IsWriterThread() const { return m_writerThreadId.load() == std::this_thread::get_id(); }

void LoggingAppender_file::StartWriter() {
    if (t_startingWriter || IsWriterThread() || m_paused.load()) return;
    bool expected = false;
    if (!m_writerStarted.compare_exchange_strong(expected, true)) return;
    t_startingWriter = true;
    // Joins a writer that has ended (its body already let go of m_writerStarted).
    m_writerThread->Stop();
    // Until the new writer's body says which thread it is, no thread counts as the writer.
    m_writerThreadId.store(std::thread::id());
    if (!m_writerThread->Start([this] { WriterBody(); })) m_writerStarted.store(false);
    t_startingWriter = false;
}

void LoggingAppender_file::WakeWriter() {
    m_wake.store(true);
    // The writer announces that it sleeps before it looks at m_wake, so one of the two
    // sides always sees the other; the empty critical section orders this notify after
    // the writer has started waiting.
    if (m_writerSleeping.load()) {
        { std::lock_guard lock(m_writerThread->m_conditionMutex); }
        m_writerThread->m_condition.notify_one();
    }
}

void LoggingAppender_file::Output(LogType /*type*/, std::string_view line, std::string_view /*message*/) {
    if (!m_enabled.load()) return;
    {
        std::lock_guard held(m_queueMutex);
        if (m_held) {
            if (m_heldLines.size() < kHeldLines)
                m_heldLines.emplace_back(line);
            else
                ++m_heldDropped;
            return;
        }
    }
    if (!m_writerStarted.load()) StartWriter();

    std::unique_lock lock(m_queueMutex);
    while (m_queueCount == kQueueLines) {
        lock.unlock();
        // The writer logging about its own trouble cannot wait for itself; nor can a line
        // logged before a new writer's body has begun, which may come from the writer's own
        // thread (its start is logged) or from the thread starting it: such a line writes
        // a pass itself.
        if (IsWriterThread() || m_writerThreadId.load() == std::thread::id()) {
            if (t_inWriterPass) return;
            t_inWriterPass = true;
            bool written = false;
            try {
                written = WriteOnce();
            } catch (const std::exception&) {
                // Reported by the writer's own loop when it meets the same failure.
            }
            t_inWriterPass = false;
            // Paused, or the file cannot be written: the next look comes a little later.
            if (!written) SleepOneMillisecond();
            if (!m_writerStarted.load()) StartWriter();
        } else {
            if (!m_writerStarted.load()) StartWriter();
            WakeWriter();
            SleepOneMillisecond();
        }
        if (!m_enabled.load()) return;
        lock.lock();
    }
    m_queue[(m_queueHead + m_queueCount) % kQueueLines] = line;
    ++m_queueCount;
    lock.unlock();
    WakeWriter();
}

bool LoggingAppender_file::PopLine(Line& line) {
    std::lock_guard lock(m_queueMutex);
    if (m_queueCount == 0) return false;
    Line& oldest = m_queue[m_queueHead];
    line = oldest;
    // A line that spilled to the heap gives its memory back.
    if (oldest.on_heap()) oldest = Line();
    m_queueHead = (m_queueHead + 1) % kQueueLines;
    --m_queueCount;
    return true;
}

void LoggingAppender_file::WriterBody() {
    m_writerThreadId.store(std::this_thread::get_id());
    struct Ended {
        std::atomic<bool>& started;
        ~Ended() { started.store(false); }
    } ended{m_writerStarted};

    ThreadBits& thread = *m_writerThread;
    try {
        for (;;) {
            {
                std::unique_lock lock(thread.m_conditionMutex);
                m_writerSleeping.store(true);
                while (!m_wake.exchange(false) && !thread.m_stop.load()) thread.m_condition.wait(lock);
                m_writerSleeping.store(false);
            }
            t_inWriterPass = true;
            const bool written = WriteOnce();
            t_inWriterPass = false;
            if (thread.m_stop.load()) {
                // Whatever arrived while the last pass ran.
                if (written) {
                    t_inWriterPass = true;
                    WriteOnce();
                    t_inWriterPass = false;
                }
                break;
            }
            if (!written) break;
        }
    } catch (const std::exception& e) {
        // The mark, the header or a marker line could not be written: as a failed write,
        // the writer ends and the next line starts a new one.
        t_inWriterPass = false;
        QDRM_LOG_ERROR("Could not write to file appender : %s", e.what());
    }
}

bool LoggingAppender_file::WriteOnce() {
    if (m_paused.load()) return false;
    std::lock_guard file(m_fileMutex);
    const std::uint64_t flushRequest = m_flushRequested.load();

    Buffer buffer;
    Line line;
    while (PopLine(line)) {
        if (buffer.size() + line.size() > buffer.capacity()) {
            if (!Write(buffer.view())) return false;
            buffer.clear();
            if (line.size() > buffer.capacity()) {
                // Too long for any batch: written on its own, counted like any other.
                if (!Write(line.view())) return false;
                continue;
            }
        }
        buffer.append(line.view());
    }
    if (!Write(buffer.view())) return false;

    if (flushRequest > m_flushCompleted.load()) {
        boost::system::error_code ignored;
        if (m_file.IsOpen()) m_file.Flush(ignored);
        m_flushCompleted.store(flushRequest);
    }
    return true;
}

bool LoggingAppender_file::Write(std::string_view bytes) {
    if (bytes.empty()) return true;
    std::lock_guard file(m_fileMutex);
    if (!m_file.IsOpen() && !OpenFile()) return false;

    boost::system::error_code ec;
    const std::size_t written = m_file.Write(bytes.data(), bytes.data() + bytes.size(), ec);
    if (!ec) m_file.Flush(ec);
    m_bytesWritten.fetch_add(written);
    if (m_bytesWritten.load() > m_rollThreshold) Roll();

    if (!ec && written == bytes.size()) return true;
    if (!ec) ec = boost::system::error_code(EIO, boost::system::generic_category());
    QDRM_LOG_ERROR("Could not write to file appender : %s", ec.message().c_str());
    return false;
}

void LoggingAppender_file::Roll() {
    m_bytesWritten.store(0);
    boost::system::error_code ignored;
    m_file.Flush(ignored);
    m_file.Write(kContinuedInNext);
    m_file.Flush(ignored);
    CloseAndShuffle();
}

void LoggingAppender_file::CloseAndShuffle() {
    std::lock_guard file(m_fileMutex);
    m_file.Close();
    ShuffleOldLogFiles(m_file.GetPath(), "log");
    m_bytesWritten.store(0);
    m_continued = true;
}

void LoggingAppender_file::ShuffleOldLogFiles(const fs::path& primary, std::string_view extension) {
    if (primary.empty()) return;
    const std::string stem = fs::path(primary).replace_extension().string();
    auto generation = [&](int n) {
        std::string name = stem;
        if (n > 0) name += "-" + std::to_string(n);
        name += ".";
        name += extension;
        return fs::path(name);
    };
    std::error_code ec;
    if (!fs::is_regular_file(generation(0), ec)) return;
    fs::remove(generation(kGenerations), ec);
    for (int n = kGenerations - 1; n >= 0; --n) {
        const fs::path from = generation(n);
        if (fs::is_regular_file(from, ec)) fs::rename(from, generation(n + 1), ec);
    }
}

bool LoggingAppender_file::OpenFile() {
    boost::system::error_code ec;
    fs::path executable;
    const bool haveExecutable = GetExecutableFilename(executable, ec);
    if (m_folder.empty()) {
        if (!haveExecutable) throw boost::system::system_error(ec, "the executable's folder");
        m_folder = executable.parent_path();
    }
    std::error_code ignored;
    fs::create_directories(m_folder, ignored);

    const fs::path primary =
        m_folder / (haveExecutable ? fs::path(executable.filename()).replace_extension("log") : fs::path(kFallbackName));
    m_file = File(primary);
    ShuffleOldLogFiles(primary, "log");
    const bool existed = fs::is_regular_file(primary, ignored);

    ec.clear();
    if (!m_file.Open(ec, kFileMode)) {
        QDRM_LOG_ERROR("Could not open the logging file '%s' : %s - retrying with alternate extension", primary.c_str(),
                       ec.message().c_str());
        ShuffleOldLogFiles(primary, "alt-log");
        m_file = File(fs::path(primary).replace_extension("alt-log"));
        ec.clear();
        if (!m_file.Open(ec, kFileMode)) {
            m_enabled.store(false);
            QDRM_LOG_ERROR("Could not open the logging file '%s' : %s", m_file.GetPath().c_str(), ec.message().c_str());
            return false;
        }
    }
    if (!existed) m_file.Write(kByteOrderMark);
    Logger* logger = m_owner != nullptr ? m_owner : default_logger();
    if (logger != nullptr) {
        std::string header;
        logger->GetLogHeader(header);
        m_file.Write(header);
    }
    if (m_continued) m_file.Write(kContinuedFromPrevious);
    return true;
}

void LoggingAppender_file::Flush(bool wait) {
    if (!m_writerThread->IsRunning() || IsWriterThread()) return;
    const std::uint64_t request = m_flushRequested.fetch_add(1) + 1;
    if (!wait) {
        WakeWriter();
        return;
    }
    while (m_writerThread->IsRunning()) {
        WakeWriter();
        SleepOneMillisecond();
        if (m_flushCompleted.load() >= request) break;
    }
}

void LoggingAppender_file::Forked(bool parent) {
    if (parent) return;
    {
        std::lock_guard lock(m_queueMutex);
        for (Line& line : m_queue) line = Line();
        m_queueHead = 0;
        m_queueCount = 0;
    }
    // The writer thread does not exist in the child; its holder cannot be joined.
    (void)m_writerThread.release();
    m_writerThread = std::make_unique<ThreadBits>("%s", "Logging::file");
    m_writerThreadId.store({});
    m_writerSleeping.store(false);
    m_writerStarted.store(false);
    StartWriter();
}

void LoggingAppender_file::CloseAndDisable() {
    m_enabled.store(false);
    Flush(true);
    {
        std::lock_guard file(m_fileMutex);
        m_file.Close();
    }
    WakeWriter();
}

void LoggingAppender_file::CloseAndReopen() { CloseAndShuffle(); }

void LoggingAppender_file::StartNewFile() {
    Flush(false);
    while (m_flushCompleted.load() < m_flushRequested.load() && m_writerThread->IsRunning()) SleepOneMillisecond();
    std::lock_guard file(m_fileMutex);
    if (m_file.IsOpen()) {
        boost::system::error_code ignored;
        m_file.Flush(ignored);
        m_file.Write(kContinuedInNext);
        m_file.Flush(ignored);
    }
    CloseAndShuffle();
}

void LoggingAppender_file::Hold() {
    std::lock_guard lock(m_queueMutex);
    m_held = true;
}

void LoggingAppender_file::Release() {
    std::vector<std::string> lines;
    std::size_t dropped = 0;
    {
        std::lock_guard lock(m_queueMutex);
        if (!m_held) return;
        m_held = false;
        lines = std::exchange(m_heldLines, {});
        dropped = std::exchange(m_heldDropped, 0);
    }
    for (const std::string& line : lines) Output(LogType{}, line, line);
    if (dropped != 0) {
        const std::string note = "(" + std::to_string(dropped) + " lines of the start were not kept)\n";
        Output(LogType{}, note, note);
    }
}

void LoggingAppender_file::Discard() {
    std::lock_guard lock(m_queueMutex);
    m_held = false;
    m_heldLines.clear();
    m_enabled.store(false);
}

void LoggingAppender_file::SetPaused(bool paused) {
    m_paused.store(paused);
    if (!paused) {
        if (!m_writerStarted.load()) StartWriter();
        WakeWriter();
    }
}

fs::path LoggingAppender_file::GetCurrentPath() const {
    std::lock_guard file(m_fileMutex);
    return m_file.GetPath();
}

}  // namespace qdrm::lib::logger
