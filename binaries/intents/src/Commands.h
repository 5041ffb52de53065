#pragma once
// The subcommands: their names, what they run, and the words of their options.
#include <string>
#include <vector>

#include "qdrmintents/actions/Actions.h"

namespace qdrm::intents::program {

struct CommandInfo {
    const char* name;
    // The action the subcommand runs; none for the queries and "describe".
    const ActionDescription* action;
    // The options and what they take, for the help text.
    const char* usage;
    // What the subcommand does, for those without an action (the actions have no
    // description of their own: their parameters say it).
    const char* summary;
};

const std::vector<CommandInfo>& Commands();

}  // namespace qdrm::intents::program
