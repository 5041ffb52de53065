#pragma once
// The device objects of the API service's notifications and discover replies, read into
// the records the database stores.
#include <string>

namespace qdrm::pbs {
class ConnectedDevice;
}

namespace qdrm::json {
class ConstValueReference;
}

namespace qdrm {

// False unless "Manufacturer", "Description", "VID", "PID" and "SerialNumber" are all
// present and not null. Texts that are no strings become empty, ids that are no unsigned
// integers 0.
bool MakeConnectedDevice(pbs::ConnectedDevice& device, json::ConstValueReference json);
// With both "HostSerial" and "HostPort": the port when it is an integer, the hub serial
// when it is a string (each left alone otherwise). Without either: -1 and empty.
void ExtractHostSerialAndIDFromJson(int& port, std::string& hubSerial, json::ConstValueReference json);

}  // namespace qdrm
