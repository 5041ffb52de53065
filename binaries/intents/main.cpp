// Quendarium_Hub_API_Intents: runs one automation action or entity query against the API
// service on this computer (see --help).
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "IntentsProgram.h"

int main(int argc, char** argv) {
    // A result that never reached its reader (a full disk, a closed file) is a failure,
    // whatever the action did: the first error is kept and said at the end.
    int outputError = 0;
    // Plain stdio: the program starts once per action, and setting up the standard
    // streams would add to every start.
    const auto writer = [&outputError](std::FILE* file, bool checked) {
        return [file, checked, &outputError](std::string_view text) {
            errno = 0;
            const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
            const bool flushed = std::fflush(file) == 0;
            if (checked && (!written || !flushed) && outputError == 0) outputError = errno != 0 ? errno : EIO;
        };
    };
    const int status = qdrm::intents::program::Run(std::vector<std::string>(argv + 1, argv + argc),
                                                   {writer(stdout, true), writer(stderr, false)});
    if (outputError == 0) return status;
    std::fprintf(stderr, "Quendarium_Hub_API_Intents: could not write to standard output: %s\n",
                 std::strerror(outputError));
    return qdrm::intents::program::kActionError;
}
