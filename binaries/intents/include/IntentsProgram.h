#pragma once
// The command line of Quendarium_Hub_API_Intents: one subcommand per action and per entity
// query, and "describe" for what they declare.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qdrm::intents::program {

// The exit statuses besides 0: an action's error (or output that could not be written),
// a wrong command line, and no answer from the API service.
inline constexpr int kActionError = 1;
inline constexpr int kUsageError = 2;
inline constexpr int kServiceUnreachable = 3;
// The port the program reaches the API service on, instead of its own, for tests that
// run a service of their own.
inline constexpr const char* kPortVariable = "QUENDARIUM_INTENTS_API_PORT";

// Where the program writes: its results, and usage texts, action errors and log lines.
struct Output {
    std::function<void(std::string_view)> out;
    std::function<void(std::string_view)> err;
};

// Runs the subcommand in `arguments` (without the program name). Returns the exit status.
int Run(const std::vector<std::string>& arguments, const Output& output);

}  // namespace qdrm::intents::program
