#pragma once
// What the REST routes act on, taken from the request: the hub of {hubId}, the USB device
// of {deviceId}, the port of {portId}, the mode of "mode" and the LED arguments. Each
// resolver either returns what it found or writes the whole error reply and returns an
// empty or false result, after which the route only returns.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "qdrmapi/data/PortModes.h"
#include "qdrmapi/device/DeviceHandle.h"
#include "qdrmapi/rest/RestApiV1.h"

namespace qdrm::api {

class USBNode;

// How long a route waits for the hub's answer to the command it sends.
inline constexpr std::chrono::milliseconds kHubCommandTimeout{5000};

// The hub named by {hubId} (percent escapes decoded). Refused: no such hub (404), a hub
// flashing firmware (400, unless `allowFlashing`), locked (403), gone from the USB tree
// (404), not ready after up to 5 s unless `skipReadyWait` (400 with the connection error,
// else 500), or without firmware (400, unless `allowFlashing`).
DeviceHandle GetHubForQuery(http::Response& reply, DCCQuery& query, bool allowFlashing, bool skipReadyWait);
// The same, for the routes that drive a hub's own command line: composite hubs are
// refused (400).
LocalDeviceHandle GetLocalHubForQuery(http::Response& reply, DCCQuery& query, bool allowFlashing,
                                      bool skipReadyWait);
// The USB device whose serial number is {deviceId} exactly; neither a hub (400) nor one
// of the maker's hubs (404).
std::shared_ptr<USBNode> GetDeviceForQuery(http::Response& reply, DCCQuery& query);
// {portId} as a port of the hub, 1 to its port count.
bool GetPortNumberForQuery(int& port, http::Response& reply, DCCQuery& query, const DeviceHandle& hub);

// The argument "mode" as a port mode; None after an error reply.
data::SanitisedPortMode GetPortModeFromQuery(http::Response& reply, DCCQuery& query);

// Appends " color=...", then " low=", " high=" and " pattern=" when given. The values
// become part of a hub command line, so each must be a plain word: colour and pattern
// of up to 32 letters, digits, '_', '#' or '-'; low and high whole numbers 0 to 255.
bool UpdateLedCommandWithQueryParameters(std::string& command, http::Response& reply, DCCQuery& query);
// The reply to a failed LED command from the hub's error text: 501 for a hub that does
// not know the command, else 500.
void GenerateLedCommandFailure(http::Response& reply, const std::string& error, DCCQuery& query);

}  // namespace qdrm::api
