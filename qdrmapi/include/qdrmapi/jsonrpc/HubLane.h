#pragma once
// The lane of the job pool in which a client's requests for one hub wait for a worker
// (lib::TaskManager::Post): one lane per hub, whichever of its names a request gives, so
// that a busy hub holds a few workers and the others find theirs. Looked up without
// waiting on any hub: the network threads ask.
#include <string>
#include <string_view>

namespace qdrm::api {

// The requests that may wait on more than one hub (a batch for several, a dock) share
// this lane.
inline constexpr std::string_view kSeveralHubsLane = "several hubs";

// The lane of the hub that a serial number, a port or a composite's name names; empty
// when it names none.
std::string HubLaneOf(std::string_view name);
// The lane of the hub a client's hub handle holds; empty when it holds none.
std::string HubLaneOfHandle(int handle);
// The lane of the hub on whose port the USB device with this serial number is; empty
// when it is on none.
std::string HubLaneOfDevice(std::string_view serial);

}  // namespace qdrm::api
