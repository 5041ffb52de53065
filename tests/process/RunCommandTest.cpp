/*
 * Runs real programs through RunCommand and checks the returned error_code, the captured output
 * and what becomes of the processes. A command that ran reports its raw wait status in
 * command_exit_category, while a failed start or a time-out reports an errno value. Ended polls
 * /proc, so these tests need Linux. The last test starts a command from a pool worker and holds it
 * there with a file, so that the pool's counters can be read meanwhile.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "../pool/PoolTestSupport.h"
#include "CapturingAppender.h"
#include "Errno.h"
#include "TempFolder.h"
#include "qdrmlib/RunCommand.h"

namespace {

using namespace std::chrono_literals;
using boost::system::error_code;
using qdrm::test::Errno;
using qdrm::lib::command_exit_category;
using qdrm::lib::RunCommand;

// True once the process has ended (gone, or a zombie nobody has reaped yet).
bool Ended(pid_t pid) {
    // 500 polls 10 ms apart give the process about five seconds to go.
    for (int i = 0; i < 500; ++i) {
        const std::string stat = qdrm::test::TempFolder::Read("/proc/" + std::to_string(pid) + "/stat");
        // The name in parentheses may itself hold spaces or ')', so the last ')' is the anchor. In
        // "42 (sleep) Z 1" it is at index 9 and the state letter at 11.
        const std::size_t close = stat.rfind(')');
        if (stat.empty() || (close != std::string::npos && close + 2 < stat.size() &&
                             (stat[close + 2] == 'Z' || stat[close + 2] == 'X')))
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(RunCommand, ReportsOutputAndExitStatus) {
    struct Case {
        std::vector<std::string> argv;
        error_code expected;
        const char* output;
        const char* message;
    };
    // Expected values are wait statuses: exit 1 is 1 * 256, while death by a signal is the bare
    // signal number. A null message is not compared.
    const Case cases[] = {
        {{"sh", "-c", "echo e >&2; exit 1"}, {256, command_exit_category()}, "e\n", "exit status 1"},
        {{"sh", "-c", "printf out; printf ' err' >&2"}, {}, "out err", nullptr},
        {{"sh", "-c", "exit 3"}, {3 * 256, command_exit_category()}, "", "exit status 3"},
        {{"sh", "-c", "kill -TERM $$"}, {SIGTERM, command_exit_category()}, "", "killed by signal 15"},
        // Standard input is empty, never the caller's.
        {{"cat"}, {}, "", nullptr},
        {{"/nonexistent/program"}, Errno(ENOENT), "", nullptr},
        {{}, Errno(EINVAL), "", nullptr},
    };
    for (const Case& c : cases) {
        // Stale text shows that output is replaced even when no program starts: the ENOENT and
        // EINVAL rows expect "".
        std::string output = "stale";
        const error_code ec = RunCommand(output, c.argv);
        const std::string what = c.argv.empty() ? "(none)" : c.argv.back();
        EXPECT_EQ(ec, c.expected) << what << ": " << ec.message();
        EXPECT_EQ(output, c.output) << what;
        if (c.message) {
            EXPECT_EQ(ec.message(), c.message) << what;
        }
    }
}

TEST(RunCommand, ArgumentsReachTheProgramUnchanged) {
    // A shell would expand or split this text. printf repeats its format for each argument, so the
    // '|' marks also show where each argument ended.
    const std::string hostile = "$(touch /tmp/qdrm-injected); `id` ; 'quoted' \"double\" *";
    std::string output;
    ASSERT_FALSE(RunCommand(output, {"printf", "%s|", hostile, "second"}));
    EXPECT_EQ(output, hostile + "|second|");
}

TEST(RunCommand, AHungCommandIsKilledAtTheTimeLimit) {
    auto& log = qdrm::test::CapturingAppender::Instance();
    // The child starts a grandchild in its process group; both must go.
    std::string output;
    // The shell prints the grandchild's pid before it waits. Output read before the kill must
    // therefore still be returned, or there would be no pid to check.
    const error_code ec = RunCommand(output, {"sh", "-c", "sleep 30 & echo $!; wait"}, 1s);
    EXPECT_EQ(ec, Errno(ETIMEDOUT));
    ASSERT_FALSE(output.empty());
    const pid_t grandchild = std::stoi(output);
    EXPECT_TRUE(Ended(grandchild));
    // The child itself was reaped.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    // ECHILD means that this process has no children left; an unreaped child would make waitpid
    // return 0 or its pid.
    EXPECT_EQ(errno, ECHILD);

    const auto lines = log.Matching(
        "Ran out of time waiting for results of 'sh -c sleep 30 & echo $!; wait'");
    EXPECT_EQ(lines.size(), 1u);
}

TEST(RunCommand, FinishesWhenTheCommandEndsEvenIfABackgroundJobKeepsItsOutput) {
    std::string output;
    // The background job holds the output pipe open for longer than the limit.
    const error_code ec = RunCommand(output, {"sh", "-c", "sleep 5 & echo done"}, 3s);
    // Waiting for end of file on the pipe would run into the 3 s limit, as sleep holds it for 5 s.
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(output, "done\n");
}

TEST(RunCommand, TheCommandDoesNotInheritBlockedOrIgnoredSignals) {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigset_t previous;
    // Blocked and ignored signals survive fork and exec. If the shell inherited them, its kill
    // would have no effect and it would sleep, then exit normally.
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previousPipe {};
    sigaction(SIGPIPE, &ignore, &previousPipe);

    std::string output;
    const error_code terminated = RunCommand(output, {"sh", "-c", "kill -TERM $$; sleep 3"}, 10s);
    const error_code piped = RunCommand(output, {"sh", "-c", "kill -PIPE $$; sleep 3"}, 10s);

    sigaction(SIGPIPE, &previousPipe, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    EXPECT_EQ(terminated, error_code(SIGTERM, command_exit_category()));
    EXPECT_EQ(piped, error_code(SIGPIPE, command_exit_category()));
}

TEST(RunCommand, FillsFixedTexts) {
    qdrm::FixedString<8> output;
    ASSERT_FALSE(RunCommand(output, {"printf", "%s", "longer than eight"}));
    // All 17 characters must come back, so the 8 is no cut-off.
    EXPECT_EQ(output.view(), "longer than eight");
}

class RunCommandOnAWorker : public qdrm::test::PoolTest {};

TEST_F(RunCommandOnAWorker, TheWorkerCountsAsWaitingWhileTheCommandRuns) {
    using qdrm::lib::TaskManager;
    using qdrm::test::Eventually;
    TaskManager& pool = CreatePool(1);
    qdrm::test::TempFolder folder;
    const std::string release = (folder / "release").string();
    std::atomic<bool> done{false};
    // EINPROGRESS differs from success, so a result that was never assigned cannot pass.
    error_code result = Errno(EINPROGRESS);
    TaskManager::Add(
        [&] {
            std::string output;
            // After the script, "sh" becomes $0 and the path $1, so the path needs no quoting
            // inside the script.
            result = RunCommand(output, {"sh", "-c", "while [ ! -e \"$1\" ]; do sleep 0.01; done", "sh", release});
            // Set after result, so the test thread may read result once it sees done.
            done = true;
        },
        "command");
    ASSERT_TRUE(Eventually([&] { return pool.m_numWaitingThreads.load() == 1; }));
    // Its only worker is blocked in the protocol, so the pool adds workers.
    EXPECT_TRUE(Eventually([&] { return pool.m_numTempThreads.load() == 4; }));

    folder.Write("release", "");
    ASSERT_TRUE(Eventually([&] { return done.load(); }));
    EXPECT_FALSE(result) << result.message();
    EXPECT_EQ(pool.m_numWaitingThreads.load(), 0u);
    EXPECT_EQ(Sink().Matching("Creating 4 temporary workers (1 waiting threads").size(), 1u);
}

}  // namespace
