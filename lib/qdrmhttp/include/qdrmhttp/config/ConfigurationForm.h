#pragma once
// A submitted configuration form read against the registered options.
#include <list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qdrmhttp/config/ConfigurationPageOption.h"

namespace qdrm::http {

// The values the form (an HTML form submission: "name=value" pairs joined by "&") gives
// the options, in the order they are to be applied: every pair of a non-empty name and
// value naming an option (the value decoded, "+" a blank; a checkbox's value "1" for
// "on", "true" or "yes", else "0"), then "0" for every checkbox the form left out.
std::vector<std::pair<const ConfigurationPageOption*, std::string>> ReadConfigurationForm(
    std::string_view body, const std::list<ConfigurationPageOption>& options);

}  // namespace qdrm::http
