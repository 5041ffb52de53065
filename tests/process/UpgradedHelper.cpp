// Replaces its own executable with another file, as an upgrade does while the program runs,
// then prints the executable's path and the settings file's name, one a line.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "qdrmlib/Process.h"
#include "qdrmlib/Settings.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    if (::unlink(argv[1]) != 0) return 3;
    std::ofstream(argv[1]) << "the new version\n";
    std::filesystem::path executable;
    boost::system::error_code ec;
    if (!qdrm::lib::GetExecutableFilename(executable, ec)) return 4;
    std::printf("%s\n%s\n", executable.c_str(), qdrm::lib::Settings::GetSettingsFilename().c_str());
    return 0;
}
