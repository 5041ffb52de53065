#pragma once
// "describe": what the actions, choice lists, entities and queries declare.
#include <string>

namespace qdrm::intents::program {

std::string Describe();

}  // namespace qdrm::intents::program
