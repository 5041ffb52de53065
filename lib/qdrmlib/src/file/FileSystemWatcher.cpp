#include "qdrmlib/FileSystemWatcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "LogSections.h"
#include "file/UniqueFd.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmlib/ThreadBits.h"
#include "qdrmlib/TimerManager.h"

namespace qdrm::lib {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using detail::UniqueFd;

// Everything that changes what a snapshot of the folder shows.
constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                        IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF;

std::uint32_t TypeOf(mode_t mode) {
    if (S_ISREG(mode)) return 2;
    if (S_ISDIR(mode)) return 3;
    if (S_ISLNK(mode)) return 4;
    if (S_ISBLK(mode)) return 5;
    if (S_ISCHR(mode)) return 6;
    if (S_ISFIFO(mode)) return 7;
    if (S_ISSOCK(mode)) return 8;
    return 10;
}

fs::path ParentOf(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

// Failures of a watch that come from the system's limits (inotify instances or watches
// used up by other programs, no file descriptor left), not from the folder: they pass.
bool LimitReached(int error) { return error == EMFILE || error == ENFILE || error == ENOSPC || error == ENOMEM; }

// While the system refuses a watch for its limits, the watcher looks at what it watches
// this often, and asks for the watch again.
constexpr auto kLookWithoutWatch = 1s;

}  // namespace

// The folder's inotify watch and the thread that reads it.
struct FileSystemWatcher::EventStream {
    UniqueFd inotify;
    UniqueFd wake;  // an eventfd that ends the reader
    ThreadBits reader{"FileSystemWatcher"};

    // The watch of `folder`; false, with errno, when none could be made.
    bool Arm(const fs::path& folder) {
        UniqueFd made(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!made.Valid() || ::inotify_add_watch(made.Get(), folder.c_str(), kFolderEvents) < 0) return false;
        inotify = std::move(made);
        return true;
    }

    void Read(FileSystemWatcher& watcher) {
        // Without a watch (the system's limits refused it), the watcher looks itself until
        // the watch can be had; a change made meanwhile is found by the look that follows.
        while (!inotify.Valid()) {
            // The look's check waits for the quiet period: the next look comes after it, so
            // that it never pushes a check back.
            const auto pause = std::chrono::milliseconds(kLookWithoutWatch) + watcher.m_quietPeriod;
            pollfd woken{wake.Get(), POLLIN, 0};
            const int ready = ::poll(&woken, 1, static_cast<int>(pause.count()));
            if (ready < 0 && errno != EINTR) return;
            if (ready > 0 || reader.m_stop.load()) return;
            if (Arm(watcher.m_watchedFolder))
                QDRM_LOG_INFO("FileSystemWatcher: %s is watched again", watcher.m_watchedFolder.c_str());
            watcher.DoOnFolderChanged();
        }
        pollfd fds[2] = {{inotify.Get(), POLLIN, 0}, {wake.Get(), POLLIN, 0}};
        while (!reader.m_stop.load()) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                QDRM_LOG_ERROR("FileSystemWatcher: waiting for events of %s failed : %s",
                               watcher.m_watchedFolder.c_str(), std::strerror(errno));
                return;
            }
            if (fds[1].revents != 0) return;
            if ((fds[0].revents & POLLIN) == 0) {
                if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
                continue;
            }
            // How an entry changed does not matter (the snapshot tells), only which one.
            alignas(inotify_event) char buffer[4096];
            const ssize_t n = ::read(inotify.Get(), buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) return;
            if (Concerns(watcher, buffer, static_cast<std::size_t>(n))) watcher.DoOnFolderChanged();
        }
    }

    // Whether any of the events read concerns what the watcher looks at. For a watched
    // file only events that name it, or that hit the folder itself, do: its neighbours
    // (the log file beside the log configuration, say) must not start work.
    static bool Concerns(const FileSystemWatcher& watcher, const char* buffer, std::size_t length) {
        if (watcher.m_watchedFile.empty()) return true;
        const std::string name = watcher.m_watchedFile.filename().string();
        for (std::size_t offset = 0; offset + sizeof(inotify_event) <= length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            if ((event->mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) return true;
            if (event->len != 0 && name == event->name) return true;
            offset += sizeof(inotify_event) + event->len;
        }
        return false;
    }
};

std::vector<FileSystemWatcher*> FileSystemWatcher::m_instances;
std::mutex FileSystemWatcher::m_mutexInstances;

template <typename Work>
void FileSystemWatcher::WithOwner(const std::weak_ptr<Shared>& weak, Work&& work) {
    const std::shared_ptr<Shared> shared = weak.lock();
    if (!shared) return;
    FileSystemWatcher* owner;
    {
        std::lock_guard lock(shared->mutex);
        owner = shared->owner;
        if (!owner) return;
        ++shared->running;
    }
    struct Done {
        Shared& shared;
        ~Done() {
            std::lock_guard lock(shared.mutex);
            if (--shared.running == 0) shared.idle.notify_all();
        }
    } done{*shared};
    work(*owner);
}

FileSystemWatcher::FileStatusEntry FileSystemWatcher::FileStatusEntry::Of(const fs::path& path) {
    FileStatusEntry entry;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        entry.m_type = errno == ENOENT || errno == ENOTDIR ? 1 : 0;
        return entry;
    }
    entry.m_type = TypeOf(status.st_mode);
    entry.m_permissions = status.st_mode & 07777;
    if (S_ISREG(status.st_mode)) {
        entry.m_lastWriteTime = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
        entry.m_size = static_cast<std::uint64_t>(status.st_size);
        entry.m_inode = static_cast<std::uint64_t>(status.st_ino);
    }
    return entry;
}

FileSystemWatcher::FileSystemWatcher(const fs::path& path, std::chrono::milliseconds quietPeriod)
    : m_quietPeriod(quietPeriod), m_shared(std::make_shared<Shared>()) {
    m_shared->owner = this;
    {
        std::lock_guard lock(m_mutexInstances);
        m_instances.push_back(this);
    }
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (fs::is_regular_file(status)) {
        m_watchedFile = path;
        m_watchedFolder = ParentOf(path);
    } else if (fs::exists(status)) {
        m_watchedFolder = path;
    } else if (fs::is_directory(ParentOf(path), ec)) {
        // A file that may appear later.
        m_watchedFile = path;
        m_watchedFolder = ParentOf(path);
    } else {
        m_watchedFolder = path;
    }
    std::lock_guard lock(m_snapshotMutex);
    GetFolderContents(m_snapshot);
}

FileSystemWatcher::~FileSystemWatcher() { Detach(); }

void FileSystemWatcher::Detach() {
    {
        std::lock_guard lock(m_mutexInstances);
        m_instances.erase(std::remove(m_instances.begin(), m_instances.end(), this), m_instances.end());
    }
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->owner = nullptr;
    }
    Stop();
    {
        std::lock_guard lock(m_timerMutex);
        m_timer.reset();
    }
    std::unique_lock lock(m_shared->mutex);
    m_shared->idle.wait(lock, [this] { return m_shared->running == 0; });
}

bool FileSystemWatcher::GetFolderContents(Snapshot& snapshot) const {
    snapshot.clear();
    if (!m_watchedFile.empty()) {
        snapshot.emplace(m_watchedFile, FileStatusEntry::Of(m_watchedFile));
        return true;
    }
    std::error_code ec;
    for (fs::directory_iterator entry(m_watchedFolder, ec), end; !ec && entry != end; entry.increment(ec))
        snapshot.emplace(entry->path(), FileStatusEntry::Of(entry->path()));
    // A folder that cannot be listed shows nothing; its entries come back as added. A listing
    // the system's limits refused (no file descriptor left) says nothing of the folder.
    if (ec) snapshot.clear();
    return !(ec && LimitReached(ec.value()));
}

void FileSystemWatcher::DoOnFolderChanged() {
    std::lock_guard lock(m_timerMutex);
    // A check already handed to the pool cannot be moved; a new one follows it. Asked in
    // one step with the move: a check of its own would race the hand-over.
    if (TimerManager::RescheduleIfWaiting(m_timer, m_quietPeriod)) return;
    std::weak_ptr<Shared> shared = m_shared;
    m_timer = TimerManager::Add(
        m_quietPeriod,
        [shared] { WithOwner(shared, [](FileSystemWatcher& watcher) { watcher.DoOnFolderChangedWorker(); }); },
        "FileSystemWatcher::OnFolderChanged");
}

void FileSystemWatcher::DoOnFolderChangedWorker() {
    QDRM_LOG_DEBUG(kWatcherSection, "Folder changed in %s", m_watchedFolder.c_str());
    {
        std::lock_guard lock(m_timerMutex);
        m_timer.reset();
    }
    const std::weak_ptr<Shared> shared = m_shared;
    const auto post = [&shared](const fs::path& path, FileSystemWatcherEvent event) {
        auto job = [shared, path, event] {
            WithOwner(shared, [&](FileSystemWatcher& watcher) { watcher.OnFolderChanged(path, event); });
        };
        switch (event) {
            case FileSystemWatcherEvent::FileAdded:
                TaskManager::Add(std::move(job), "FileSystemWatcher::OnFileAdded(%s)", path.c_str());
                break;
            case FileSystemWatcherEvent::FileRemoved:
                TaskManager::Add(std::move(job), "FileSystemWatcher::OnFileRemoved(%s)", path.c_str());
                break;
            case FileSystemWatcherEvent::FileChanged:
                TaskManager::Add(std::move(job), "FileSystemWatcher::OnFileChanged(%s)", path.c_str());
                break;
        }
    };

    std::lock_guard lock(m_snapshotMutex);
    Snapshot now;
    if (!GetFolderContents(now)) {
        // Nothing is known of the folder now: it is looked at again a quiet period later.
        DoOnFolderChanged();
        return;
    }
    for (const auto& [path, entry] : now) {
        const auto old = m_snapshot.find(path);
        if (old == m_snapshot.end())
            post(path, FileSystemWatcherEvent::FileAdded);
        else if (!(old->second == entry))
            post(path, FileSystemWatcherEvent::FileChanged);
    }
    for (const auto& [path, entry] : m_snapshot)
        if (now.find(path) == now.end()) post(path, FileSystemWatcherEvent::FileRemoved);
    m_snapshot = std::move(now);
}

void FileSystemWatcher::Start() {
    std::lock_guard lock(m_streamMutex);
    if (m_stream) return;
    auto stream = std::make_unique<EventStream>();
    stream->wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stream->wake.Valid()) {
        QDRM_LOG_WARN("FileSystemWatcher: cannot watch %s : %s", m_watchedFolder.c_str(), std::strerror(errno));
        return;
    }
    if (!stream->Arm(m_watchedFolder)) {
        const int error = errno;
        if (!LimitReached(error)) {
            QDRM_LOG_WARN("FileSystemWatcher: cannot watch %s : %s", m_watchedFolder.c_str(), std::strerror(error));
            return;
        }
        QDRM_LOG_WARN("FileSystemWatcher: cannot watch %s : %s; it is looked at every second until it can be",
                      m_watchedFolder.c_str(), std::strerror(error));
    }
    EventStream* events = stream.get();
    // Without its reader nothing is watched: the next Start tries again.
    if (!stream->reader.Start([events, this] { events->Read(*this); })) {
        QDRM_LOG_WARN("FileSystemWatcher: cannot watch %s : no thread for its reader", m_watchedFolder.c_str());
        return;
    }
    m_stream = std::move(stream);
}

void FileSystemWatcher::Stop() {
    std::lock_guard lock(m_streamMutex);
    if (!m_stream) return;
    // Wakes the reader from its wait; an eventfd's counter takes this one without fail.
    const std::uint64_t one = 1;
    const ssize_t written = ::write(m_stream->wake.Get(), &one, sizeof one);
    static_cast<void>(written);
    m_stream->reader.Stop();
    m_stream.reset();
}

bool FileSystemWatcher::IsWatching() const {
    std::lock_guard lock(m_streamMutex);
    return m_stream != nullptr;
}

void FileSystemWatcher::ShutdownAllInstances() {
    std::lock_guard lock(m_mutexInstances);
    for (FileSystemWatcher* watcher : m_instances) watcher->Stop();
}

}  // namespace qdrm::lib
