#pragma once
// The services' command lines: long options only, and nothing they do not know. A wrong
// command line is refused with one line that names what is wrong and ends the program
// with kUsageStatus, as the actions program does.
#include <string_view>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>

namespace qdrm::common {

inline constexpr int kUsageStatus = 2;

// Parses the command line into `values`. False, after RefuseCommandLine, for an unknown
// option, a positional argument, a missing or repeated value, or a value its option's
// type does not take.
bool ParseServiceCommandLine(int argc, char** argv, const boost::program_options::options_description& options,
                             boost::program_options::variables_map& values, std::string_view program);
// Writes "<program>: <what> (see --help)" to standard error after what standard output
// holds, and drops the held log lines: nothing started. Returns kUsageStatus.
int RefuseCommandLine(std::string_view program, std::string_view what);

}  // namespace qdrm::common
