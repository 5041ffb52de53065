#include "qdrmcommon/ServiceCommandLine.h"

#include <boost/program_options/errors.hpp>
#include <boost/program_options/parsers.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "qdrmlib/Logger.h"

namespace qdrm::common {

namespace po = boost::program_options;

bool ParseServiceCommandLine(int argc, char** argv, const po::options_description& options, po::variables_map& values,
                             std::string_view program) {
    // No positional argument is taken: they are gathered only to be named in the refusal.
    constexpr const char* kStray = "argument";
    po::options_description all;
    all.add(options).add_options()(kStray, po::value<std::vector<std::string>>());
    po::positional_options_description stray;
    stray.add(kStray, -1);
    try {
        const po::parsed_options parsed =
            po::command_line_parser(argc, argv)
                .options(all)
                .positional(stray)
                .style(po::command_line_style::allow_long | po::command_line_style::long_allow_adjacent |
                       po::command_line_style::long_allow_next)
                .run();
        po::store(parsed, values);
        po::notify(values);
    } catch (const po::error& e) {
        RefuseCommandLine(program, e.what());
        return false;
    }
    if (values.count(kStray)) {
        RefuseCommandLine(program, "unexpected argument '" + values[kStray].as<std::vector<std::string>>().front() + "'");
        return false;
    }
    return true;
}

int RefuseCommandLine(std::string_view program, std::string_view what) {
    // Nothing started: the log the program holds back until it knows it runs is dropped.
    lib::logger::Logger::DiscardFileLog();
    // After what the program has printed already (the banner).
    std::fflush(stdout);
    std::fprintf(stderr, "%.*s: %.*s (see --help)\n", static_cast<int>(program.size()), program.data(),
                 static_cast<int>(what.size()), what.data());
    return kUsageStatus;
}

}  // namespace qdrm::common
