#pragma once
// A device registry written as JSON, loaded into an in-memory registry: the USB tree
// of a test, or of a simulated rack of hubs. The format is described in
// tests/usbtree/fixtures/README.md.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "qdrmplatform/registry/InMemoryRegistry.h"

namespace qdrm::api {

// Adds the entries of the fixture text below the registry's root. Descriptor files
// named in the text are found relative to `baseFolder`. False, with the registry
// unchanged and a message naming the place of the first fault, when the text is not
// a valid fixture.
bool LoadRegistryFixture(platform::InMemoryRegistry& registry, std::string_view text,
                         const std::filesystem::path& baseFolder, std::string& error);
// The same from a file; descriptor files are found beside it.
bool LoadRegistryFixtureFile(platform::InMemoryRegistry& registry, const std::filesystem::path& file,
                             std::string& error);
// One entry with its subtree from the JSON text of one entry object.
std::shared_ptr<platform::InMemoryRegistryEntry> MakeRegistryEntry(std::string_view text,
                                                                   const std::filesystem::path& baseFolder,
                                                                   std::string& error);

}  // namespace qdrm::api
