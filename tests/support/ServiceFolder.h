#pragma once
// The API service copied into a private folder, which is then its settings and log folder.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "TempFolder.h"

namespace qdrm::test {

class ServiceFolder : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(m_folder / "bin");
        std::filesystem::copy_file(QDRM_API_SERVICE_PATH, Executable());
    }
    std::filesystem::path Executable() const { return m_folder / "bin" / "QuendariumApiService"; }
    std::filesystem::path Bin() const { return m_folder / "bin"; }
    std::filesystem::path LogFile(int generation = 0) const {
        return Bin() / (generation == 0 ? "QuendariumApiService.log"
                                        : "QuendariumApiService-" + std::to_string(generation) + ".log");
    }
    // The log configuration lives in the settings folder, which is the program's.
    std::filesystem::path ConfigFile() const { return Bin() / "quendarium.log.cfg"; }
    std::filesystem::path TimeoutFile() const { return Bin() / "quendarium.log.timeout"; }

    std::vector<std::string> Command(const std::vector<std::string>& arguments) const {
        std::vector<std::string> argv{Executable().string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return argv;
    }

    // Waits for the end; the exit status, or -1 when it did not end in time or not by exit.
    static int ExitStatus(ChildProcess& program, std::chrono::seconds limit = std::chrono::seconds(20)) {
        const int status = program.Wait(limit);
        return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Runs a one-shot job to its end.
    struct Outcome {
        int status;
        std::string output;
    };
    Outcome RunToEnd(const std::vector<std::string>& arguments, const std::vector<std::string>* environment = nullptr,
                     const std::string& workingFolder = {}, std::chrono::seconds limit = std::chrono::seconds(20)) const {
        ChildProcess program(Command(arguments), environment, workingFolder);
        const int status = ExitStatus(program, limit);
        return {status, program.Output()};
    }

    // Waits until the current log file holds `text` (the writer thread writes it soon).
    bool WaitForLog(const std::string& text) const {
        for (int i = 0; i < 2000; ++i) {
            if (TempFolder::Read(LogFile()).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    TempFolder m_folder;
};

}  // namespace qdrm::test
