#pragma once
// The program's name in HTTP traffic: the start of the User-Agent of outgoing requests
// and of the Server field and headings of the service's own pages.
#include <string_view>

namespace qdrm::http {

// Set once at the program's start, before any thread reads it.
void SetProgramAgentName(std::string_view name);
// Empty until set.
std::string_view GetProgramAgentName();

}  // namespace qdrm::http
