#pragma once
// How the queries' entities are printed: one line each (identifier, title and subtitle,
// separated by tabs, their control bytes escaped), or one JSON list of objects with every
// property.
#include <string>
#include <string_view>
#include <vector>

#include "qdrmintents/entities/USBDeviceEntity.h"
#include "qdrmintents/entities/USBHubEntity.h"

namespace qdrm::intents::program {

template <typename Entity>
std::string EntitiesText(const std::vector<Entity>& entities, bool json);

// A JSON writer's output with DEL and the C1 controls, which the writer leaves as they
// are, written as \u escapes: the same JSON, and nothing a terminal would obey.
std::string PrintableJson(std::string_view json);

}  // namespace qdrm::intents::program
