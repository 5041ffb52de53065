/*
 * Runs protoc as a child process and collects its exit code and both output streams. RunProtoc
 * does the work, and the decode and encode functions just build its arguments. Standard input,
 * output and error are temporary files, so protoc cannot block on a full pipe while the parent
 * polls for its end. The files are removed when RunProtoc returns, on whichever path.
 */
#include "Protoc.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace qdrm::test {
namespace {

// A temporary file that is removed again when the test no longer needs it.
class TempFile {
public:
    // mkstemp writes the chosen name over the X's, so it needs a writable buffer. On failure the
    // path stays empty, which RunProtoc checks.
    TempFile() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ut-protobuf-XXXXXX").string();
        const int fd = ::mkstemp(pattern.data());
        if (fd >= 0) {
            ::close(fd);
            m_path = pattern;
        }
    }
    ~TempFile() {
        if (!m_path.empty()) ::unlink(m_path.c_str());
    }
    // A copy would unlink the same path a second time.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::string& Path() const { return m_path; }
    bool Write(const std::string& data) const {
        std::ofstream out(m_path, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        return static_cast<bool>(out);
    }
    std::string Read() const {
        std::ifstream in(m_path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::string m_path;
};

}  // namespace

ProtocResult RunProtoc(const std::vector<std::string>& args, const std::string& input) {
    ProtocResult result;
    TempFile in, out, err;
    if (in.Path().empty() || out.Path().empty() || err.Path().empty() || !in.Write(input)) return result;

    std::vector<std::string> argv{QDRM_PROTOC, std::string("--proto_path=") + QDRM_PROTO_DIR};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    // Pointers are taken once argv is complete, since growing the vector could move its strings.
    for (auto& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child opens these before exec. mkstemp has already created the files, so no O_CREAT is
    // needed and the mode is unused.
    posix_spawn_file_actions_addopen(&actions, 0, in.Path().c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.Path().c_str(), O_WRONLY | O_TRUNC, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err.Path().c_str(), O_WRONLY | O_TRUNC, 0);
    pid_t pid = -1;
    // posix_spawn does not search PATH, and it returns the error number itself.
    const int spawned = ::posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return result;

    // protoc ends at once; the limit only keeps a broken run from hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            // The result still has its default exit code of -1 and empty texts.
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Death by a signal also gives -1, but with the output read below.
    result.m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.m_out = out.Read();
    result.m_err = err.Read();
    return result;
}

ProtocResult ProtocDecode(const std::string& type, const std::string& schema, const std::string& bytes) {
    return RunProtoc({"--decode=" + type, schema}, bytes);
}

ProtocResult ProtocDecodeRaw(const std::string& bytes) {
    return RunProtoc({"--decode_raw"}, bytes);
}

ProtocResult ProtocEncode(const std::string& type, const std::string& schema, const std::string& text) {
    return RunProtoc({"--encode=" + type, schema}, text);
}

}  // namespace qdrm::test
