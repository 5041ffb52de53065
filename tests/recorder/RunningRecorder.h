#pragma once
// The real recorder program in a private folder (its settings folder, where its database
// goes), started on ports the test holds and stopped with SIGTERM.
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "HeldPort.h"
#include "ProgramFolder.h"

namespace qdrm::test {

inline constexpr const char* kRecorderConsoleLine = "Running service as console application - Press Ctrl-C to quit";

class RecorderFolder : public ProgramFolder {
protected:
    RecorderFolder() : ProgramFolder(QDRM_RECORDER_SERVICE_PATH) {}

    std::filesystem::path Database() const { return Bin() / "QuendariumRecorderService.db"; }
    // "[pid:Main]", the part of a log line that names the process.
    static std::string Tag(pid_t pid) { return "[" + std::to_string(pid) + ":Main]"; }

    // Starts the program on `port` with the API service's port `apiPort` and waits until
    // it runs.
    std::unique_ptr<ChildProcess> Start(std::uint16_t port, std::uint16_t apiPort,
                                        const std::vector<std::string>* environment = nullptr) {
        auto program = std::make_unique<ChildProcess>(
            Command({"--port=" + std::to_string(port), "--api-port=" + std::to_string(apiPort)}), environment);
        EXPECT_TRUE(StartLogged(*program, Tag(program->Pid()) + " QuendariumRecorderService running\n"));
        return program;
    }
    // Ends the program with SIGTERM; its exit status.
    ProgramEnd Stop(ChildProcess& program) {
        program.Signal(SIGTERM);
        return ExitStatus(program);
    }

    // curl's whole answer, head and body.
    static std::string Curl(std::uint16_t port, const std::string& target, std::vector<std::string> options = {}) {
        std::vector<std::string> argv{"/usr/bin/curl", "-s", "-i", "--max-time", "20", "--path-as-is"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("http://127.0.0.1:" + std::to_string(port) + target);
        return ChildProcess::OutputOf(argv, std::chrono::seconds(30));
    }
    // Only the body.
    static std::string CurlBody(std::uint16_t port, const std::string& target, std::vector<std::string> options = {}) {
        const std::string answer = Curl(port, target, std::move(options));
        const std::size_t end = answer.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : answer.substr(end + 4);
    }
};

}  // namespace qdrm::test
