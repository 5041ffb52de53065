/*
 * Parses the words after a subcommand in one pass from left to right. Each word must begin with
 * "--"; its name selects a flag, a repeatable query option or a single-valued option, and the
 * option's handler moves the index past the words it consumes. The first error ends the pass with
 * a message, leaving in the result whatever was parsed before it.
 */
#include "Arguments.h"

#include <algorithm>

namespace qdrm::intents::program {

std::optional<std::string> Arguments::Value(const std::string& name) const {
    const auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
}

bool ParseArguments(const std::vector<std::string>& words, const std::vector<std::string>& allowed, bool query,
                    Arguments& arguments, std::string& error) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word.rfind("--", 0) != 0) {
            error = "unexpected argument '" + word + "'";
            return false;
        }
        std::string name = word.substr(2);
        std::optional<std::string> inline_value;
        // Splits at the first "=", so "--name=a=b" has the value "a=b". "--name=" has an empty
        // value, which still counts as given.
        if (const auto equals = name.find('='); equals != std::string::npos) {
            inline_value = name.substr(equals + 1);
            name.resize(equals);
        }
        // Both lambdas read this word's name and inline value by reference, and set the error text
        // themselves, so callers just return false.
        const auto flag = [&](bool& target) {
            if (inline_value) {
                error = "--" + name + " takes no value";
                return false;
            }
            target = true;
            return true;
        };
        // The value after the option, or the one given with "=".
        const auto next = [&](std::string& value) {
            if (inline_value) {
                value = *inline_value;
                return true;
            }
            if (i + 1 >= words.size()) {
                error = "--" + name + " needs a value";
                return false;
            }
            // Advancing the loop's own index keeps the value from being parsed as an option. The
            // word is taken as it is, even if it begins with "--".
            value = words[++i];
            return true;
        };
        if (name == "help") {
            if (!flag(arguments.help)) return false;
        } else if (name == "verbose") {
            if (!flag(arguments.verbose)) return false;
        } else if (name == "json") {
            // The query options below are recognised only for a query; otherwise their names must
            // be in the allowed list or they are unknown.
            if (!flag(arguments.json)) return false;
        } else if (query && name == "any") {
            if (!flag(arguments.any)) return false;
        } else if (query && name == "id") {
            if (!next(arguments.ids.emplace_back())) return false;
        } else if (query && name == "sort") {
            if (!next(arguments.sorts.emplace_back())) return false;
        } else if (query && name == "where") {
            // Three words must follow: with "--where" at index 0, four words suffice, as 0 + 3 is
            // the last index. The "=" form is refused because it could carry just one of them.
            if (inline_value || i + 3 >= words.size()) {
                error = "--where needs a property, a comparator and a value";
                return false;
            }
            arguments.conditions.push_back({words[i + 1], words[i + 2], words[i + 3]});
            i += 3;
        } else if (std::find(allowed.begin(), allowed.end(), name) != allowed.end()) {
            std::string value;
            if (!next(value)) return false;
            // A repeated single-valued option keeps its last value, unlike the query lists above,
            // which collect each one.
            arguments.values[name] = value;
        } else {
            error = "unknown option '--" + name + "'";
            return false;
        }
    }
    return true;
}

}  // namespace qdrm::intents::program
