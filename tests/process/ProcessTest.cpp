/*
 * Checks the process queries against the kernel's own view of real processes: the links in /proc,
 * the output of readlink and lsof, and children started for the purpose. Each child must first be
 * seen to run its program or to print "ready", because a query made earlier would find it half
 * started. The fixture copies sleep under a name of its own, so that searches by name find only
 * this test's children. The last test makes its calls in a fixed order, since each depends on when
 * the process table was last read.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "ChildProcess.h"
#include "Errno.h"
#include "TempFolder.h"
#include "qdrmlib/Process.h"

namespace {

using namespace std::chrono_literals;
using boost::system::error_code;
using qdrm::test::Errno;
using qdrm::test::ChildProcess;
using qdrm::test::TempFolder;


// Keeps the order of the list, so a comparison with a sorted vector checks the order of the
// results too.
std::vector<std::int32_t> Pids(const std::vector<qdrm::lib::ProcessInfo>& list) {
    std::vector<std::int32_t> pids;
    for (const auto& info : list) pids.push_back(info.m_pid);
    return pids;
}

TEST(Process, ExecutableAndInstallationPathsMatchTheKernel) {
    std::filesystem::path executable;
    error_code ec;
    ASSERT_TRUE(qdrm::lib::GetExecutableFilename(executable, ec)) << ec.message();
    // The link is asked for by number because readlink runs as a child: /proc/self would give the
    // path of readlink itself.
    EXPECT_EQ(executable.string(), ChildProcess::OutputOf({"/usr/bin/readlink", "/proc/" + std::to_string(::getpid()) + "/exe"}));
    std::filesystem::path installation;
    ASSERT_TRUE(qdrm::lib::GetInstallationPath(installation, ec));
    // The program's folder is taken off along with its name: /opt/x/bin/prog gives /opt/x.
    EXPECT_EQ(installation, executable.parent_path().parent_path());
    EXPECT_EQ(qdrm::lib::GetProcessID(), ::getpid());
}

// After an upgrade replaced the running binary the kernel adds " (deleted)" to its path;
// the program keeps its name, its settings file among them.
TEST(Process, AReplacedExecutableKeepsItsPath) {
    TempFolder folder;
    const std::filesystem::path program = folder / "quendarium-upgraded";
    std::filesystem::copy_file(QDRM_UPGRADED_HELPER_PATH, program);
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    // The path is given twice: first as the program to run, then as its argument.
    ChildProcess helper({program.string(), program.string()});
    ASSERT_EQ(helper.Wait(30s), 0) << helper.Output();
    EXPECT_EQ(helper.Output(), program.string() + "\nquendarium-upgraded.cfg\n");
}

TEST(Process, CommandLineLeavesOutTheProgramName) {
    const char* onlyProgram[] = {"prog"};
    // The count includes the program name, so 1 means no arguments and gives an empty text.
    qdrm::lib::SetProgramCommandLine(1, onlyProgram);
    EXPECT_EQ(qdrm::lib::GetProgramCommandLine(), "");
    const char* withArguments[] = {"prog", "a", "b c"};
    qdrm::lib::SetProgramCommandLine(3, withArguments);
    // Arguments are joined by single spaces without quotes, so "a", "b c" reads the same as three
    // separate words.
    EXPECT_EQ(qdrm::lib::GetProgramCommandLine(), "a b c");
}

class Instances : public ::testing::Test {
protected:
    void SetUp() override {
        // A name longer than the kernel's 15-character short name, and one that no test
        // running beside this one uses.
        m_name = "quendarium-instance-sleeper-" + std::to_string(::getpid());
        m_program = m_folder / m_name;
        // A copy and not a symbolic link: the exe link in /proc shows the resolved file, which for
        // a link would be sleep itself.
        std::filesystem::copy_file("/bin/sleep", m_program);
        std::filesystem::permissions(m_program, std::filesystem::perms(0755));
    }

    // Waits until the child has replaced itself with the program.
    void WaitForProgram(pid_t pid) {
        const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
        // Gives up after 500 rounds of 10 ms, about 5 seconds. A link that cannot be read yields
        // an empty path, which is no match, so the loop just tries again.
        for (int i = 0; i < 500; ++i) {
            std::error_code ec;
            if (std::filesystem::read_symlink(exe, ec) == m_program) return;
            std::this_thread::sleep_for(10ms);
        }
        // FAIL returns from this helper only; the test that called it goes on to its next line.
        FAIL() << "process " << pid << " never ran " << m_program;
    }

    TempFolder m_folder;
    std::string m_name;
    std::filesystem::path m_program;
};

TEST_F(Instances, AreFoundByExecutableNeverByShortName) {
    ChildProcess first({m_program.string(), "30"});
    ChildProcess second({m_program.string(), "30"});
    ChildProcess other({"/bin/sleep", "30"});
    WaitForProgram(first.Pid());
    WaitForProgram(second.Pid());
    std::vector<std::int32_t> started = {first.Pid(), second.Pid()};
    // The result is expected in ascending order of id. Start order would not do, since process ids
    // wrap around.
    std::sort(started.begin(), started.end());

    const auto byName = qdrm::lib::GetAllInstancesOfRunningProcess(m_name);
    EXPECT_EQ(Pids(byName), started);
    for (const auto& info : byName) {
        EXPECT_EQ(info.m_path, m_program.string());
        // The first 15 characters of m_name: 10 for "quendarium" and 5 for "-inst".
        EXPECT_EQ(info.m_name, "quendarium-inst");
        EXPECT_EQ(info.m_uid, ::geteuid());
        EXPECT_FALSE(info.m_isSelf);
    }
    EXPECT_EQ(Pids(qdrm::lib::GetAllInstancesOfRunningProcess(m_program.string())), started);
    // The cut short name is what the kernel shows, but it names no executable.
    EXPECT_TRUE(qdrm::lib::GetAllInstancesOfRunningProcess("quendarium-inst").empty());
    // With two matches the lowest id is returned; without a match the id is 0.
    EXPECT_EQ(qdrm::lib::IsProcessRunning(m_name).m_pid, started.front());
    EXPECT_EQ(qdrm::lib::IsProcessRunning("no-such-program-anywhere").m_pid, 0);

    std::filesystem::path self;
    error_code ec;
    ASSERT_TRUE(qdrm::lib::GetExecutableFilename(self, ec));
    // Other copies of this test program may run beside it; only one is this process.
    const auto mine = qdrm::lib::GetAllInstancesOfRunningProcess(self.string());
    // Must be an ASSERT: with no entry for this process, find_if below would return end(), which
    // may not be dereferenced.
    ASSERT_EQ(std::count_if(mine.begin(), mine.end(), [](const auto& info) { return info.m_isSelf; }), 1);
    EXPECT_EQ(std::find_if(mine.begin(), mine.end(), [](const auto& info) { return info.m_isSelf; })->m_pid, ::getpid());
}

TEST_F(Instances, KillOnlyHitsTheProcessThatWasFound) {
    ChildProcess sleeper({m_program.string(), "30"});
    WaitForProgram(sleeper.Pid());
    const auto found = qdrm::lib::IsProcessRunning(m_program.string());
    ASSERT_EQ(found.m_pid, sleeper.Pid());

    qdrm::lib::ProcessInfo stale = found;
    // Right id, wrong program, as when an id has been reused since the search. Kill must compare
    // the path again and report that there is no such process.
    stale.m_path = "/bin/other-program";
    EXPECT_EQ(stale.Kill(), Errno(ESRCH));
    EXPECT_EQ(sleeper.Signal(0), 0);

    // Kill returns an error code, so false means success.
    EXPECT_FALSE(found.Kill());
    const int status = sleeper.Wait(10s);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST_F(Instances, KillLeavesOtherUsersAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
    // User 65534 has to pass through this folder to run the program.
    std::filesystem::permissions(m_folder.Path(), std::filesystem::perms(0755));
    // setpriv replaces itself with the program, so the child's id stays the one to look for.
    ChildProcess foreign({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", m_program.string(), "30"});
    WaitForProgram(foreign.Pid());
    const auto found = qdrm::lib::IsProcessRunning(m_program.string());
    ASSERT_EQ(found.m_pid, foreign.Pid());
    EXPECT_EQ(found.m_uid, 65534u);
    // The test runs as root, whom the kernel would let signal this process, so the refusal comes
    // from Kill's own check of the user.
    EXPECT_EQ(found.Kill(), Errno(EPERM));
    EXPECT_EQ(foreign.Signal(0), 0);
}

TEST(ProcessUsingFile, FindsTheHolderLikeLsof) {
    TempFolder folder;
    const auto file = folder.Write("port", "");
    std::filesystem::create_symlink(file, folder / "by-id");
    qdrm::lib::ProcessUsingFileInfo info;
    error_code ec;
    // A file nobody holds gives false with no error; a missing file, further down, gives false
    // with ENOENT.
    EXPECT_FALSE(qdrm::lib::GetProcessUsingFile(file, info, ec));
    EXPECT_FALSE(ec);

    // The shell opens the file, passed as $0, on descriptor 3 before it prints "ready". The exec
    // then keeps both the id and the open descriptor.
    ChildProcess holder({"/bin/sh", "-c", "exec 3<\"$0\"; echo ready; exec sleep 30", file.string()});
    ASSERT_TRUE(holder.WaitForOutput("ready", 10s));
    // Asked through the link while the holder opened the target, so files must be matched by what
    // the path resolves to.
    ASSERT_TRUE(qdrm::lib::GetProcessUsingFile(folder / "by-id", info, ec)) << ec.message();
    EXPECT_EQ(info.m_pid, holder.Pid());
    EXPECT_EQ(ChildProcess::OutputOf({"/usr/bin/lsof", "-t", "--", file.string()}), std::to_string(holder.Pid()));
    // The holder has become "sleep" by now; its name is read after it was found.
    for (int i = 0; i < 200 && info.m_name != "sleep"; ++i) {
        std::this_thread::sleep_for(10ms);
        qdrm::lib::GetProcessUsingFile(file, info, ec);
    }
    EXPECT_EQ(info.m_name, "sleep");
    // /bin may itself be a link, and the kernel reports the resolved path.
    EXPECT_EQ(info.m_path, std::filesystem::canonical("/bin/sleep").string());

    EXPECT_FALSE(qdrm::lib::GetProcessUsingFile(folder / "missing", info, ec));
    EXPECT_EQ(ec, Errno(ENOENT));
}

// The service's own descriptors are no other program's: a port it holds itself is not
// "held by another process".
TEST(ProcessUsingFile, OtherProcessLeavesThisOneOut) {
    TempFolder folder;
    const auto file = folder.Write("port", "");
    const int own = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(own, 0);
    qdrm::lib::ProcessUsingFileInfo info;
    error_code ec;
    ASSERT_TRUE(qdrm::lib::GetProcessUsingFile(file, info, ec));
    EXPECT_EQ(info.m_pid, ::getpid());
    // This process is the only holder so far: it is passed over, and that is no error.
    EXPECT_FALSE(qdrm::lib::GetOtherProcessUsingFile(file, info, ec));
    EXPECT_FALSE(ec);
    EXPECT_TRUE(qdrm::lib::ProcessHasFileOpen(::getpid(), file));

    ChildProcess holder({"/bin/sh", "-c", "exec 3<\"$0\"; echo ready; exec sleep 30", file.string()});
    ASSERT_TRUE(holder.WaitForOutput("ready", 10s));
    ASSERT_TRUE(qdrm::lib::GetOtherProcessUsingFile(file, info, ec));
    EXPECT_EQ(info.m_pid, holder.Pid());
    EXPECT_TRUE(qdrm::lib::ProcessHasFileOpen(holder.Pid(), file));
    ::close(own);
    // The child still has the file open, so the answer is for the given process alone.
    EXPECT_FALSE(qdrm::lib::ProcessHasFileOpen(::getpid(), file));
    EXPECT_FALSE(qdrm::lib::ProcessHasFileOpen(holder.Pid(), folder / "missing"));
}

TEST(ProcessUsingFile, TwoHoldersGiveTheLowestIdAsLsofDoes) {
    TempFolder folder;
    const auto file = folder.Write("port", "");
    ChildProcess first({"/bin/sh", "-c", "exec 3<\"$0\"; echo ready; exec sleep 30", file.string()});
    ChildProcess second({"/bin/sh", "-c", "exec 3<\"$0\"; echo ready; exec sleep 30", file.string()});
    ASSERT_TRUE(first.WaitForOutput("ready", 10s));
    ASSERT_TRUE(second.WaitForOutput("ready", 10s));
    qdrm::lib::ProcessUsingFileInfo info;
    error_code ec;
    ASSERT_TRUE(qdrm::lib::GetProcessUsingFile(file, info, ec));
    // The child started second may have the lower id, hence min.
    EXPECT_EQ(info.m_pid, std::min(first.Pid(), second.Pid()));
    const std::string lsof = ChildProcess::OutputOf({"/usr/bin/lsof", "-t", "--", file.string()});
    EXPECT_EQ(lsof.substr(0, lsof.find('\n')), std::to_string(info.m_pid));
}

TEST(Process, ElevationIsNotSupported) {
    const auto [status, output] = qdrm::lib::Elevate("/bin/true", {"a"}, "prompt");
    EXPECT_EQ(status, ENOTSUP);
    EXPECT_EQ(output, "not supported");
}

}  // namespace

// One reading of the process table answers for every file asked within the age the caller
// allows; an older one is read again. This process's own descriptors never count.
TEST(ProcessUsingFile, SharedReadingAnswersWithinItsAgeAndIsReadAgainAfter) {
    TempFolder folder;
    const auto file = folder.Write("port", "");
    const auto own = folder.Write("own", "");
    // Without O_CLOEXEC the holder started below could inherit this descriptor and count as
    // another process using the file.
    const int ownFd = ::open(own.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ownFd, 0);
    qdrm::lib::ProcessUsingFileInfo info;
    error_code ec;
    // An age of 0 forces a reading now, before the holder exists; the next call relies on that.
    EXPECT_FALSE(qdrm::lib::GetOtherProcessUsingFileShared(file, info, ec, 0s));
    EXPECT_FALSE(ec);

    ChildProcess holder({"/bin/sh", "-c", "exec 3<\"$0\"; echo ready; exec sleep 30", file.string()});
    ASSERT_TRUE(holder.WaitForOutput("ready", 10s));
    // The reading from before the holder started is still young enough, so the holder is not seen
    // yet.
    EXPECT_FALSE(qdrm::lib::GetOtherProcessUsingFileShared(file, info, ec, 1h));
    ASSERT_TRUE(qdrm::lib::GetOtherProcessUsingFileShared(file, info, ec, 0s));
    EXPECT_EQ(info.m_pid, holder.Pid());
    EXPECT_FALSE(info.m_name.empty());
    // The reading just made saw this file open, but only in this process.
    EXPECT_FALSE(qdrm::lib::GetOtherProcessUsingFileShared(own, info, ec, 1h));
    ::close(ownFd);

    // The file itself is looked up even when an old reading will do, so a missing one is still an
    // error.
    EXPECT_FALSE(qdrm::lib::GetOtherProcessUsingFileShared(folder / "missing", info, ec, 1h));
    EXPECT_EQ(ec, Errno(ENOENT));
}
