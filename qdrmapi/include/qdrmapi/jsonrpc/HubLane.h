#pragma once
// The lane of the job pool in which a client's requests for one hub wait for a worker
// (lib::TaskManager::Post): one lane per hub, whichever of its names a request gives, so
// that a busy hub holds a few workers and the others find theirs. Looked up without
// waiting on any hub: the network threads ask.
#include <string>
#include <string_view>
#include <vector>

namespace qdrm::api {

// The requests that name every hub at once (a lock of "all") share this lane.
inline constexpr std::string_view kAllHubsLane = "all hubs";

// The lane of a request that waits on each of the hubs whose lanes are given (a batch for
// several, a composite): one lane for each set of hubs, so that such a request waits
// behind the requests for the same hubs and is held up by no other hub.
std::string LaneOfHubs(std::vector<std::string> lanes);

// The lane of the hub that a serial number, a port or a composite's name names; empty
// when it names none.
std::string HubLaneOf(std::string_view name);
// The lane of the hub a client's hub handle holds; empty when it holds none.
std::string HubLaneOfHandle(int handle);
// The lane of the hub on whose port the USB device with this serial number is; empty
// when it is on none.
std::string HubLaneOfDevice(std::string_view serial);

}  // namespace qdrm::api
