/*
 * Keeps one name for the whole process; a view of it lasts until the next set.
 */
#include "qdrmhttp/page/ProgramAgentName.h"

#include <string>

namespace qdrm::http {

namespace {
std::string s_programAgentName;
}

void SetProgramAgentName(std::string_view name) { s_programAgentName.assign(name); }

std::string_view GetProgramAgentName() { return s_programAgentName; }

}  // namespace qdrm::http
