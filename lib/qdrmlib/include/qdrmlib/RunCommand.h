#pragma once
// Runs a program with an argument vector (never through a shell), its standard error
// merged into its standard output, and collects that output.
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "qdrmplatform/FixedString.h"

namespace qdrm::lib {

inline constexpr std::chrono::seconds kCommandTimeLimit{60};

// Errors whose value is the wait status of a command that did not succeed (exit status
// n gives n * 256); the message reads "exit status n" or "killed by signal n".
const boost::system::error_category& command_exit_category();

// Starts argv[0] (looked up in PATH when it holds no '/') with the remaining entries as
// its arguments, standard input from /dev/null, in a process group of its own. Returns
// success only for exit status 0; an error of command_exit_category for another status;
// the system's error when it could not be started; ETIMEDOUT when it was still running
// at the time limit, after killing its process group and reaping it. `output` keeps
// everything read, also on failure. A non-empty `workingFolder` is the command's
// working folder.
boost::system::error_code RunCommand(std::string& output, const std::vector<std::string>& argv,
                                     std::chrono::nanoseconds timeLimit = kCommandTimeLimit,
                                     const std::filesystem::path& workingFolder = {});

template <std::size_t N>
boost::system::error_code RunCommand(FixedString<N>& output, const std::vector<std::string>& argv,
                                     std::chrono::nanoseconds timeLimit = kCommandTimeLimit) {
    std::string collected;
    const boost::system::error_code ec = RunCommand(collected, argv, timeLimit);
    output = collected;
    return ec;
}

}  // namespace qdrm::lib
