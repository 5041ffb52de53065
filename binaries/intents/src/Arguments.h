#pragma once
// The options after a subcommand: "--name value" or "--name=value"; "--where" takes three
// words; "--id", "--where" and "--sort" may repeat; "--any", "--json", "--verbose" and
// "--help" are flags.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qdrm::intents::program {

struct Condition {
    std::string property;
    std::string comparator;
    std::string value;
};

struct Arguments {
    std::map<std::string, std::string> values;  // by option name, without "--"
    std::vector<std::string> ids;
    std::vector<Condition> conditions;
    std::vector<std::string> sorts;
    bool any = false;
    bool json = false;
    bool verbose = false;
    bool help = false;

    std::optional<std::string> Value(const std::string& name) const;
};

// Parses `words`; false with `error` set for a word that is no option of `allowed` (the
// single-valued names) or of the list and flag options, or for an option without its value.
bool ParseArguments(const std::vector<std::string>& words, const std::vector<std::string>& allowed, bool query,
                    Arguments& arguments, std::string& error);

}  // namespace qdrm::intents::program
