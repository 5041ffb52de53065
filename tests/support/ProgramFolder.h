#pragma once
// One of the services copied into a private folder, which is then its settings and log
// folder: each test runs its own copy, and a copy's instances find only each other.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "HeldPort.h"
#include "ProcessUsage.h"
#include "TempFolder.h"

namespace qdrm::test {

// How a child program ended, so that a failed expectation says whether it exited (and
// with what), died of a signal or was still running at the deadline.
struct ProgramEnd {
    enum class Kind { Exited, Signalled, StillRunning };
    Kind kind;
    int value;  // the exit code, the signal, or the seconds waited
    bool coreDumped = false;
    std::string threads;  // where a program still running waits (ThreadStates)

    friend bool operator==(const ProgramEnd& end, int exitCode) { return end.kind == Kind::Exited && end.value == exitCode; }
    friend std::ostream& operator<<(std::ostream& out, const ProgramEnd& end) {
        switch (end.kind) {
        case Kind::Exited:
            return out << "exited with " << end.value;
        case Kind::Signalled:
            return out << "killed by signal " << end.value << " (" << ::strsignal(end.value) << ")"
                       << (end.coreDumped ? ", core dumped" : "");
        case Kind::StillRunning:
            break;
        }
        return out << "still running after " << end.value << " s\n" << end.threads;
    }
};

class ProgramFolder : public ::testing::Test {
protected:
    // `program`: the built executable; the copy keeps its file name.
    explicit ProgramFolder(std::filesystem::path program) : m_program(std::move(program)) {}

    void SetUp() override {
        std::filesystem::create_directories(m_folder / "bin");
        std::filesystem::copy_file(m_program, Executable());
    }
    std::string Name() const { return m_program.filename().string(); }
    std::filesystem::path Executable() const { return m_folder / "bin" / Name(); }
    std::filesystem::path Bin() const { return m_folder / "bin"; }
    std::filesystem::path LogFile(int generation = 0) const {
        return Bin() / (generation == 0 ? Name() + ".log" : Name() + "-" + std::to_string(generation) + ".log");
    }
    // The log configuration lives in the settings folder, which is the program's.
    std::filesystem::path ConfigFile() const { return Bin() / "quendarium.log.cfg"; }
    std::filesystem::path TimeoutFile() const { return Bin() / "quendarium.log.timeout"; }

    std::vector<std::string> Command(const std::vector<std::string>& arguments) const {
        std::vector<std::string> argv{Executable().string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return argv;
    }

    // Waits for the end; how the program ended, which equals an exit code only when the
    // program exited with it. A program still running says where its threads wait.
    static ProgramEnd ExitStatus(ChildProcess& program, std::chrono::seconds limit = std::chrono::seconds(20)) {
        const int status = program.Wait(limit);
        if (status == -1)
            return {ProgramEnd::Kind::StillRunning, static_cast<int>(limit.count()), false,
                    program.Pid() > 0 ? ThreadStates(program.Pid()) : "it never started\n"};
        if (WIFSIGNALED(status)) return {ProgramEnd::Kind::Signalled, WTERMSIG(status), WCOREDUMP(status) != 0};
        return {ProgramEnd::Kind::Exited, WEXITSTATUS(status)};
    }
    // Runs a one-shot job to its end.
    struct Outcome {
        ProgramEnd status;
        std::string output;
    };
    Outcome RunToEnd(const std::vector<std::string>& arguments, const std::vector<std::string>* environment = nullptr,
                     const std::string& workingFolder = {}, std::chrono::seconds limit = std::chrono::seconds(20)) const {
        ChildProcess program(Command(arguments), environment, workingFolder);
        const ProgramEnd status = ExitStatus(program, limit);
        return {status, program.Output()};
    }

    // Waits until the current log file holds `text`. The writer thread writes a line soon,
    // but a start beside a loaded machine (or under a sanitizer) was seen to pass 20 s
    // before its first lines: the bound is a time, not a count of reads, and a wide one,
    // since only a line that never comes makes the wait fail.
    bool WaitForLog(const std::string& text, std::chrono::seconds limit = kLogLineLimit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (TempFolder::Read(LogFile()).find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    static constexpr std::chrono::seconds kLogLineLimit{60};

    // WaitForLog for a running program, the one wait for a start: when the line does not
    // come, what the program wrote, its log and where its threads wait.
    ::testing::AssertionResult StartLogged(ChildProcess& program, const std::string& text,
                                        std::chrono::seconds limit = kLogLineLimit) const {
        if (WaitForLog(text, limit)) return ::testing::AssertionSuccess();
        // What it wrote that no wait has read yet: a sanitizer's report goes there.
        program.ReadAwhile(std::chrono::milliseconds(200));
        return ::testing::AssertionFailure()
               << "no \"" << text << "\" in the log within " << limit.count() << " s\n--- output:\n"
               << program.Output() << "\n--- log:\n"
               << TempFolder::Read(LogFile()) << "\n"
               << (program.Pid() > 0 ? ThreadStates(program.Pid()) : "it never started\n");
    }

    // The port the program logged it listens on ("Listening on port N"), for one started
    // with port 0; 0 when its log does not say so in time. A port picked free beforehand
    // may be picked by another test's program too before this one binds it, and this
    // test's clients would then talk to that program.
    std::uint16_t LoggedPort() const {
        static constexpr std::string_view kLine = "Listening on port ";
        if (!WaitForLog(std::string(kLine))) return 0;
        const std::string log = TempFolder::Read(LogFile());
        const unsigned long port = std::strtoul(log.c_str() + log.find(kLine) + kLine.size(), nullptr, 10);
        return port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
    }

    // A port held for this test until it ends (see HeldPort), for a program that must be
    // told its port or for a port where nothing may answer.
    std::uint16_t Hold() {
        const std::uint16_t port = m_held.emplace_back().Port();
        EXPECT_NE(port, 0) << "no port of 127.0.0.1 could be held";
        return port;
    }

    TempFolder m_folder;

private:
    std::filesystem::path m_program;
    std::deque<HeldPort> m_held;
};

}  // namespace qdrm::test
