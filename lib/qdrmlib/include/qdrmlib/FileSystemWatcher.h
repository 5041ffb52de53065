#pragma once
// Watches one folder, or one file within its folder. After a quiet period of 100 ms
// following the folder's events it compares a snapshot of the watched entries with the
// last one and posts one pool job per added, changed or removed entry, which calls the
// subclass's OnFolderChanged.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace qdrm::lib {

class TimerHandleBase;

enum class FileSystemWatcherEvent : std::uint32_t {
    FileAdded = 0,
    FileRemoved = 1,
    FileChanged = 2,
};

class FileSystemWatcher {
public:
    // The state of one watched entry. Only regular files have a time and a size.
    struct FileStatusEntry {
        // status error 0, not found 1, regular 2, directory 3, symbolic link 4, block 5,
        // character 6, fifo 7, socket 8, unknown 10
        std::uint32_t m_type = 0;
        std::uint32_t m_permissions = 0;
        // Nanoseconds since the Unix epoch: a same-size rewrite within one second is a change too.
        std::int64_t m_lastWriteTime = 0;
        std::uint64_t m_size = 0;
        // The file's identity: a file replaced by rename (editors, our own whole-file
        // writer) is a change even when time and size read the same.
        std::uint64_t m_inode = 0;

        bool operator==(const FileStatusEntry&) const = default;
        static FileStatusEntry Of(const std::filesystem::path& path);
    };
    using Snapshot = std::map<std::filesystem::path, FileStatusEntry>;

    // An existing regular file, or a missing one in an existing folder, is watched as
    // that file; anything else as a folder. Takes the first snapshot. The events are read
    // on a thread of the watcher's own, so they could reach a subclass that is still being
    // built: a subclass calls Start() as the last step of its constructor. Changes are
    // looked at once no event came for `quietPeriod`.
    explicit FileSystemWatcher(const std::filesystem::path& path,
                               std::chrono::milliseconds quietPeriod = std::chrono::milliseconds(100));
    virtual ~FileSystemWatcher();
    FileSystemWatcher(const FileSystemWatcher&) = delete;
    FileSystemWatcher& operator=(const FileSystemWatcher&) = delete;

    // Called on a pool worker once for every change found; calls may run in parallel.
    // It must not destroy its own watcher.
    virtual void OnFolderChanged(const std::filesystem::path& path, FileSystemWatcherEvent event) = 0;

    // A watched file gives exactly its own entry (type 1 when missing); a folder one entry
    // per child, without descending, or nothing when it cannot be listed. False when the
    // system's limits refused the listing: the snapshot then tells nothing.
    bool GetFolderContents(Snapshot& snapshot) const;
    // Arms the check for the quiet period from now, or pushes a pending one back.
    void DoOnFolderChanged();

    // Starts or stops the folder's events. A folder that cannot be watched leaves the
    // watcher silent (logged); one the system's limits refuse a watch for (other programs
    // used up the inotify instances) is looked at every second until the watch is had.
    void Start();
    void Stop();
    bool IsWatching() const;

    // Stops the events of every live watcher; the first step of a service's shutdown.
    static void ShutdownAllInstances();

    const std::filesystem::path& GetWatchedFolder() const { return m_watchedFolder; }
    const std::filesystem::path& GetWatchedFile() const { return m_watchedFile; }

protected:
    // Ends the watcher's work: from its start no job reaches OnFolderChanged any more; then
    // the events stop, a pending check is cancelled and calls already running are waited
    // for. A subclass calls it first in its destructor, so that no job reaches it half
    // destroyed. Safe to call more than once.
    void Detach();

private:
    // What the pool jobs reach the watcher through: they hold it weakly, run only while
    // `owner` is set and count themselves in `running`, which Detach waits to fall to 0.
    struct Shared {
        std::mutex mutex;
        std::condition_variable idle;
        FileSystemWatcher* owner = nullptr;
        int running = 0;
    };
    struct EventStream;

    void DoOnFolderChangedWorker();
    // Runs `work` on the owner when the watcher is still there.
    template <typename Work>
    static void WithOwner(const std::weak_ptr<Shared>& shared, Work&& work);

    std::filesystem::path m_watchedFolder;
    std::filesystem::path m_watchedFile;  // empty when a whole folder is watched
    const std::chrono::milliseconds m_quietPeriod;
    Snapshot m_snapshot;
    // Guards the snapshot and serialises the checks.
    std::mutex m_snapshotMutex;
    std::shared_ptr<TimerHandleBase> m_timer;
    std::mutex m_timerMutex;
    std::unique_ptr<EventStream> m_stream;
    mutable std::mutex m_streamMutex;
    std::shared_ptr<Shared> m_shared;

    static std::vector<FileSystemWatcher*> m_instances;
    static std::mutex m_mutexInstances;
};

}  // namespace qdrm::lib
