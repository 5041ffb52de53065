// Quendarium_Hub_API_Intents: runs one automation action or entity query against the API
// service on this computer (see --help).
#include <cstdio>

#include "IntentsProgram.h"

int main(int argc, char** argv) {
    // Plain stdio: the program starts once per action, and setting up the standard
    // streams would add to every start.
    const auto writer = [](std::FILE* file) {
        return [file](std::string_view text) {
            std::fwrite(text.data(), 1, text.size(), file);
            std::fflush(file);
        };
    };
    return qdrm::intents::program::Run(std::vector<std::string>(argv + 1, argv + argc), {writer(stdout), writer(stderr)});
}
