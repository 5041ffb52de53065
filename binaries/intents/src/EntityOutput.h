#pragma once
// How the queries' entities are printed: one line each (identifier, title and subtitle,
// separated by tabs), or one JSON list of objects with every property.
#include <string>
#include <vector>

#include "qdrmintents/entities/USBDeviceEntity.h"
#include "qdrmintents/entities/USBHubEntity.h"

namespace qdrm::intents::program {

template <typename Entity>
std::string EntitiesText(const std::vector<Entity>& entities, bool json);

}  // namespace qdrm::intents::program
