#pragma once
// Which held readings a line written to the hub changes: the one table every line is
// looked up in, so that a reading a line changed is never answered from before the line.
#include <string_view>

#include "qdrmapi/device/ReadingState.h"

namespace qdrm::api {

// The readings that `line` changes on the hub (by its first words, leading spaces
// ignored, case counting as the hub's does): a reboot every reading; a mode the port
// states; a stored-settings command other than those that show, unlock or lock the
// settings; a gate command the gates; the commands that set or clear the error flags or
// the reboot flag the health. None for any other line, among them every reader's own.
HeldReadings ReadingsChangedBy(std::string_view line);

}  // namespace qdrm::api
