#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../pool/PoolTestSupport.h"
#include "NoFreeDescriptors.h"
#include "TempFolder.h"
#include "qdrmlib/FileSystemWatcher.h"

namespace {

// Long enough that each burst a test makes fits in one quiet period on a loaded machine;
// a settled recorder has waited a little longer than that for anything further.
constexpr std::chrono::milliseconds kQuiet{1000};
constexpr std::chrono::milliseconds kSettle = kQuiet + std::chrono::milliseconds(300);

namespace fs = std::filesystem;
using namespace qdrm::lib;
using namespace qdrm::test;
using Event = FileSystemWatcherEvent;

struct Seen {
    fs::path path;
    Event event;
    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& seen) {
    return out << seen.path << ":" << static_cast<int>(seen.event);
}

// Outlives the watchers, so it can be looked at after they are gone.
class Recorder {
public:
    void Add(const fs::path& path, Event event) {
        std::lock_guard lock(m_mutex);
        m_seen.push_back({path, event});
    }
    std::vector<Seen> All() {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }
    std::size_t Count() {
        std::lock_guard lock(m_mutex);
        return m_seen.size();
    }
    // Waits for `count` events, then a while longer for any that should not come.
    std::vector<Seen> Settled(std::size_t count) {
        EXPECT_TRUE(Eventually([&] { return Count() >= count; })) << "waiting for " << count << " events";
        std::this_thread::sleep_for(kSettle);
        return All();
    }

private:
    std::mutex m_mutex;
    std::vector<Seen> m_seen;
};

class RecordingWatcher : public FileSystemWatcher {
public:
    // Calls for `blocked` wait at the gate.
    RecordingWatcher(const fs::path& path, Recorder& recorder, Gate* gate = nullptr, fs::path blocked = {},
                     std::chrono::milliseconds quietPeriod = kQuiet)
        : FileSystemWatcher(path, quietPeriod), m_recorder(recorder), m_gate(gate), m_blocked(std::move(blocked)) {
        Start();
    }
    ~RecordingWatcher() override { Detach(); }

    void OnFolderChanged(const fs::path& path, Event event) override {
        if (m_gate && path == m_blocked) m_gate->Wait();
        // Reaches the subclass's members, which must still be whole.
        m_recorder.Add(path, event);
    }

private:
    Recorder& m_recorder;
    Gate* m_gate;
    const fs::path m_blocked;
};

// A plain write: the atomic writer's temporary file and flush to disk can outlast the
// quiet period on a loaded machine and show up as an entry of their own.
void Write(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    ASSERT_TRUE(out.good()) << path;
}

// Kernel names of this process's threads that begin with `prefix`.
std::size_t ThreadsNamed(std::string_view prefix) {
    std::size_t count = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task"))
        if (TempFolder::Read(task.path() / "comm").starts_with(prefix)) ++count;
    return count;
}

class FileSystemWatcherTest : public PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        CreatePool(4);
        TimerManager::CreateOnce();
    }

    TempFolder m_folder;
    Recorder m_recorder;
};

TEST_F(FileSystemWatcherTest, ASameSizeRewriteSoonAfterIsStillAChange) {
    const fs::path watched = m_folder.Write("quick.cfg", "aaaa");
    RecordingWatcher watcher(watched, m_recorder);
    Write(watched, "bbbb");
    ASSERT_TRUE(Eventually([&] { return m_recorder.Count() >= 1; }));
    // Same size, most likely within the same second as the first rewrite.
    Write(watched, "cccc");
    EXPECT_EQ(m_recorder.Settled(2),
              (std::vector<Seen>{{watched, Event::FileChanged}, {watched, Event::FileChanged}}));
}

TEST_F(FileSystemWatcherTest, AWatchedFileReportsEachChangeOnceAndNothingElse) {
    const fs::path watched = m_folder.Write("a/b.cfg", "first");
    RecordingWatcher watcher(watched, m_recorder);
    EXPECT_EQ(watcher.GetWatchedFile(), watched);
    EXPECT_EQ(watcher.GetWatchedFolder(), m_folder / "a");
    ASSERT_TRUE(watcher.IsWatching());

    // Two rewrites in quick succession are one change.
    Write(watched, "second");
    Write(watched, "the third");
    EXPECT_EQ(m_recorder.Settled(1), (std::vector<Seen>{{watched, Event::FileChanged}}));

    // A sibling is not watched.
    Write(m_folder / "a/c.txt", "sibling");
    EXPECT_EQ(m_recorder.Settled(1).size(), 1u);

    // A watched file is always in the snapshot: going and coming back are changes.
    fs::remove(watched);
    EXPECT_EQ(m_recorder.Settled(2).size(), 2u);
    Write(watched, "back");
    EXPECT_EQ(m_recorder.Settled(3), (std::vector<Seen>(3, {watched, Event::FileChanged})));
}

// Changes to the other entries of a watched file's folder start no work: with the log
// file beside the log configuration, every log line would otherwise cost a snapshot.
TEST_F(FileSystemWatcherTest, OtherEntriesOfAWatchedFilesFolderStartNoCheck) {
    const fs::path watched = m_folder / "watched.cfg";  // appears later
    RecordingWatcher watcher(watched, m_recorder);
    ASSERT_TRUE(watcher.IsWatching());
    for (int i = 0; i < 5; ++i) Write(m_folder / "service.log", std::string(static_cast<std::size_t>(i) + 1, 'x'));
    // Longer than the quiet period: a check that the sibling started would have run by now.
    std::this_thread::sleep_for(kSettle);
    Write(watched, "on");
    EXPECT_EQ(m_recorder.Settled(1), (std::vector<Seen>{{watched, Event::FileChanged}}));
    EXPECT_EQ(Sink().Matching("Folder changed in ").size(), 1u) << "the sibling's changes were checked too";
}

TEST_F(FileSystemWatcherTest, AWatchedFolderReportsAddedChangedAndRemovedEntries) {
    RecordingWatcher watcher(m_folder.Path(), m_recorder);
    EXPECT_TRUE(watcher.GetWatchedFile().empty());

    // Two files made and one deleted within the quiet period: one entry was added.
    Write(m_folder / "kept", "1");
    Write(m_folder / "short-lived", "2");
    fs::remove(m_folder / "short-lived");
    EXPECT_EQ(m_recorder.Settled(1), (std::vector<Seen>{{m_folder / "kept", Event::FileAdded}}));

    Write(m_folder / "kept", "longer");
    EXPECT_EQ(m_recorder.Settled(2).back(), (Seen{m_folder / "kept", Event::FileChanged}));
    fs::remove(m_folder / "kept");
    EXPECT_EQ(m_recorder.Settled(3).back(), (Seen{m_folder / "kept", Event::FileRemoved}));
    EXPECT_EQ(m_recorder.Count(), 3u);
}

TEST_F(FileSystemWatcherTest, TouchingInALaterSecondIsAChange) {
    const fs::path watched = m_folder.Write("touched", "same");
    RecordingWatcher watcher(watched, m_recorder);
    struct stat status {};
    ASSERT_EQ(::stat(watched.c_str(), &status), 0);
    const timespec times[2] = {status.st_atim, {status.st_mtim.tv_sec + 10, status.st_mtim.tv_nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, watched.c_str(), times, 0), 0);
    EXPECT_EQ(m_recorder.Settled(1), (std::vector<Seen>{{watched, Event::FileChanged}}));
}

TEST_F(FileSystemWatcherTest, SnapshotsRecordTypeAndOnlyFilesHaveTimeAndSize) {
    m_folder.Write("file", "12345");
    fs::create_directory(m_folder / "folder");
    fs::create_symlink(m_folder / "file", m_folder / "link");
    fs::create_symlink(m_folder / "nowhere", m_folder / "dangling");
    ASSERT_EQ(::mkfifo((m_folder / "fifo").c_str(), 0600), 0);
    RecordingWatcher watcher(m_folder.Path(), m_recorder);

    FileSystemWatcher::Snapshot snapshot;
    watcher.GetFolderContents(snapshot);
    ASSERT_EQ(snapshot.size(), 5u);
    const auto& file = snapshot.at(m_folder / "file");
    EXPECT_EQ(file.m_type, 2u);
    EXPECT_EQ(file.m_size, 5u);
    EXPECT_GT(file.m_lastWriteTime, 0);
    EXPECT_EQ(snapshot.at(m_folder / "link"), file) << "links are followed";
    EXPECT_EQ(snapshot.at(m_folder / "folder").m_type, 3u);
    EXPECT_EQ(snapshot.at(m_folder / "folder").m_size, 0u);
    EXPECT_EQ(snapshot.at(m_folder / "folder").m_lastWriteTime, 0);
    EXPECT_EQ(snapshot.at(m_folder / "fifo").m_type, 7u);
    EXPECT_EQ(snapshot.at(m_folder / "fifo").m_permissions, 0600u);
    EXPECT_EQ(snapshot.at(m_folder / "dangling"), (FileSystemWatcher::FileStatusEntry{1, 0, 0, 0}));

    RecordingWatcher missing(m_folder / "later.cfg", m_recorder);
    EXPECT_EQ(missing.GetWatchedFile(), m_folder / "later.cfg");
    missing.GetFolderContents(snapshot);
    ASSERT_EQ(snapshot.size(), 1u);
    EXPECT_EQ(snapshot.at(m_folder / "later.cfg"), (FileSystemWatcher::FileStatusEntry{1, 0, 0, 0}));
}

TEST_F(FileSystemWatcherTest, NoJobReachesAWatcherThatIsGoingOrGone) {
    // One worker and no kicks, so that the watcher's jobs wait in the queue.
    DestroyAll();
    Watchdog::Create(std::chrono::hours(1));
    TaskManager& pool = CreatePool(1);
    TimerManager::CreateOnce();
    const std::size_t readers = ThreadsNamed("qdrm:FileSystem");

    Gate gate;
    auto watcher = std::make_unique<RecordingWatcher>(m_folder.Path(), m_recorder, &gate, m_folder / "a");
    // One check posts a job for each: the one for "a" blocks the worker, the one for "b" waits.
    Write(m_folder / "a", "1");
    Write(m_folder / "b", "2");
    ASSERT_TRUE(Eventually([&] { return gate.m_waiting.load() == 1; }));
    std::vector<TaskManager::RunningJobInfo> running;
    pool.GetRunningTaskInfo(running);
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].name.view(),
              "{ JobWrapper FileSystemWatcher::OnFileAdded(" + (m_folder / "a").string() + ") }");
    // And a check still to come.
    Write(m_folder / "c", "3");
    ASSERT_TRUE(Eventually([&] { return pool.m_numPendingJobs.load() == 2; }));

    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        watcher.reset();
        destroyed = true;
    });
    // Its events have stopped, so it is going; it waits for the call that runs.
    ASSERT_TRUE(Eventually([&] { return ThreadsNamed("qdrm:FileSystem") == readers; }));
    EXPECT_FALSE(destroyed.load());
    gate.Open();
    destroyer.join();

    ASSERT_TRUE(Eventually([&] { return pool.m_numPendingJobs.load() == 0 && pool.m_numRunningJobs.load() == 0; }));
    EXPECT_EQ(m_recorder.All(), (std::vector<Seen>{{m_folder / "a", Event::FileAdded}}));
    EXPECT_EQ(Sink().Matching("Folder changed in").size(), 1u) << "the later check did nothing";
}

TEST_F(FileSystemWatcherTest, ShutdownAllInstancesStopsEveryWatcher) {
    const std::size_t before = ThreadsNamed("qdrm:FileSystem");
    const fs::path watched = m_folder.Write("x.cfg", "x");
    RecordingWatcher folder(m_folder.Path(), m_recorder);
    RecordingWatcher file(watched, m_recorder);
    EXPECT_TRUE(folder.IsWatching());
    EXPECT_TRUE(file.IsWatching());
    EXPECT_TRUE(Eventually([&] { return ThreadsNamed("qdrm:FileSystem") == before + 2; }));

    FileSystemWatcher::ShutdownAllInstances();
    EXPECT_FALSE(folder.IsWatching());
    EXPECT_FALSE(file.IsWatching());
    EXPECT_TRUE(Eventually([&] { return ThreadsNamed("qdrm:FileSystem") == before; }));
    Write(m_folder / "x.cfg", "changed");
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(m_recorder.Count(), 0u);

    // Watching again.
    file.Start();
    EXPECT_TRUE(file.IsWatching());
    Write(m_folder / "x.cfg", "changed again");
    EXPECT_EQ(m_recorder.Settled(1), (std::vector<Seen>{{watched, Event::FileChanged}}));
}

// A storm of changes with no quiet period: the check is handed to the pool again and
// again while changes keep pushing it back. A check already handed over is never asked to
// move (that would be an error line); a new one follows it, so no change goes unseen.
TEST_F(FileSystemWatcherTest, AStormNeverAsksToMoveACheckAlreadyHandedToThePool) {
    const fs::path watched = m_folder.Write("storm.json", "0");
    auto watcher = std::make_unique<RecordingWatcher>(watched, m_recorder, nullptr, fs::path(),
                                                      std::chrono::milliseconds(0));
    const auto storm = [&watched](std::atomic<bool>& stop, FileSystemWatcher* calls) {
        std::vector<std::thread> threads;
        for (int i = 0; calls && i < 3; ++i)
            threads.emplace_back([&stop, calls] {
                while (!stop.load()) calls->DoOnFolderChanged();
            });
        threads.emplace_back([&stop, &watched] {
            for (int i = 0; !stop.load(); ++i) Write(watched, std::to_string(i));
        });
        return threads;
    };
    const auto end = [](std::atomic<bool>& stop, std::vector<std::thread>& threads) {
        stop = true;
        for (std::thread& thread : threads) thread.join();
    };
    const auto failed = [] { return !Sink().Matching("Can't reschedule running timer").empty(); };

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads = storm(stop, watcher.get());
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until && !failed()) std::this_thread::sleep_for(10ms);
    end(stop, threads);
    EXPECT_FALSE(failed());
    EXPECT_GT(Sink().Matching("Folder changed in").size(), 1u) << "the checks ran";

    // After the storm a change is still seen.
    const std::size_t seen = m_recorder.Count();
    Write(watched, "last");
    EXPECT_TRUE(Eventually([&] { return m_recorder.Count() > seen; }));

    // A storm while the watcher goes.
    std::atomic<bool> stopWriting{false};
    threads = storm(stopWriting, nullptr);
    std::this_thread::sleep_for(200ms);
    watcher.reset();
    end(stopWriting, threads);
    EXPECT_FALSE(failed());
}

TEST_F(FileSystemWatcherTest, AFolderThatCannotBeWatchedLeavesTheWatcherSilent) {
    RecordingWatcher watcher(m_folder / "no/such/folder", m_recorder);
    EXPECT_EQ(watcher.GetWatchedFolder(), m_folder / "no/such/folder");
    EXPECT_FALSE(watcher.IsWatching());
    EXPECT_EQ(Sink().Matching("FileSystemWatcher: cannot watch " + (m_folder / "no/such/folder").string() +
                              " : No such file or directory")
                  .size(),
              1u);
}

// Other programs may use up the inotify instances a user may have (128 by default): a
// watcher the system's limits refuse a watch looks at its file itself every second, and
// takes a watch once one can be had.
TEST_F(FileSystemWatcherTest, AWatchTheSystemsLimitsRefuseIsMadeUpByLookingUntilItCanBeHad) {
    using namespace std::chrono_literals;
    if (NoFreeDescriptors::kTypeChecksNeedADescriptor)
        GTEST_SKIP() << "UndefinedBehaviorSanitizer needs a free descriptor for its type checks";
    const fs::path watched = m_folder.Write("limited.cfg", "first");
    const fs::path replacement = m_folder.Write("replacement.tmp", "second, longer");
    // No file descriptor beyond the one the watcher's wake-up takes: its watch is refused
    // with "Too many open files", as when the instances are used up.
    NoFreeDescriptors limit(1);
    ASSERT_TRUE(limit.Lowered());
    auto watcher = std::make_unique<RecordingWatcher>(watched, m_recorder);
    // A rename takes no descriptor: the change is made while the limit still holds.
    std::error_code renamed;
    fs::rename(replacement, watched, renamed);
    const bool seenWhileRefused = !renamed && Eventually([&] { return m_recorder.Count() >= 1; }, 10s);
    ASSERT_TRUE(limit.Lift());
    EXPECT_FALSE(renamed) << renamed.message();
    EXPECT_TRUE(seenWhileRefused) << "a change made while the watch was refused went unseen";
    EXPECT_EQ(Sink().Matching("FileSystemWatcher: cannot watch " + m_folder.Path().string() +
                              " : Too many open files; it is looked at every second until it can be")
                  .size(),
              1u);

    // Once the limit allows it, the watch is had, and changes come through it.
    EXPECT_TRUE(Eventually(
        [&] { return !Sink().Matching("FileSystemWatcher: " + m_folder.Path().string() + " is watched again").empty(); },
        10s));
    Write(watched, "third");
    EXPECT_EQ(m_recorder.Settled(2),
              (std::vector<Seen>{{watched, Event::FileChanged}, {watched, Event::FileChanged}}));
    EXPECT_TRUE(watcher->IsWatching());
}

// A folder's listing needs a file descriptor: one the limit refuses says nothing of the
// folder, so a folder in which nothing changed reports nothing, and changes come once it
// can be listed.
TEST_F(FileSystemWatcherTest, AFolderListingTheSystemsLimitsRefuseReportsNoChange) {
    using namespace std::chrono_literals;
    if (NoFreeDescriptors::kTypeChecksNeedADescriptor)
        GTEST_SKIP() << "UndefinedBehaviorSanitizer needs a free descriptor for its type checks";
    const fs::path folder = m_folder / "kept";
    m_folder.Write("kept/one", "1");
    m_folder.Write("kept/two", "2");
    NoFreeDescriptors limit(1);
    ASSERT_TRUE(limit.Lowered());
    auto watcher = std::make_unique<RecordingWatcher>(folder, m_recorder, nullptr, fs::path(), 100ms);
    // Several looks of the watcher without a watch, each refused its listing.
    const bool refused = Eventually(
        [&] { return !Sink().Matching("FileSystemWatcher: cannot watch " + folder.string()).empty(); }, 10s);
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(limit.Lift());
    EXPECT_TRUE(refused);
    EXPECT_EQ(m_recorder.All(), std::vector<Seen>{}) << "a folder nothing changed in was reported changed";

    const fs::path added = m_folder.Write("kept/three", "3");
    EXPECT_EQ(m_recorder.Settled(1), (std::vector<Seen>{{added, Event::FileAdded}}));
}

}  // namespace

