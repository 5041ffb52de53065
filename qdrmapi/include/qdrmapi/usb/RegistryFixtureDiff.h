#pragma once
// What changed between two versions of a registry fixture, as the scenario steps
// (USBTreeScenario::RunSteps) that turn the first into the second. Entries are matched
// by name below the same parent. A USB device that differs in any of its own
// properties, or in an entry below it that is no USB device itself (its serial port,
// say), is terminated and published again whole, as unplugging and plugging it in
// would show it; a device below it that changed alone is replaced alone.
#include <string>
#include <string_view>

namespace qdrm::api {

// The steps as a JSON array text (empty "[]" when nothing changed). False, with the
// reason in `error`, when either text is not a fixture document.
bool DiffRegistryFixtures(std::string_view before, std::string_view after, std::string& steps, std::string& error);

}  // namespace qdrm::api
