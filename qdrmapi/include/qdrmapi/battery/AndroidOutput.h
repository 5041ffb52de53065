#pragma once
// What the Android battery source reads from the output of each shell command it runs
// on a phone. Output that does not match leaves the values as each function says.
#include <cstddef>
#include <string>
#include <string_view>

#include "qdrmapi/battery/BatteryData.h"

namespace qdrm::api::android {

// The longest line of a phone's output that the readers see whole; no value they read
// comes near it.
inline constexpr std::size_t kMaxLineLength = 4096;
// `output` with each line cut to kMaxLineLength bytes: what the source hands the readers.
std::string CapLines(std::string_view output);

// "dumpsys battery": level (unchanged when missing), status and health (0 when
// missing), temperature in tenths of a degree (-999 when missing). The level read, or 0.
int ReadBatteryLevels(std::string_view output, BatteryValues& values);
// "getprop": the phone's serial number, model and Android version, each flagged once found.
void ReadProperties(std::string_view output, BatteryValues& values);
// "df": the 1K-block size and free space of /storage/emulated.
void ReadStorage(std::string_view output, BatteryValues& values);
// The MemTotal and MemAvailable lines of /proc/meminfo, in kB.
void ReadMemory(std::string_view output, BatteryValues& values);
// The bluetooth name, which is the name the phone's user gave it.
void ReadBluetoothName(std::string_view output, BatteryValues& values);
// The learned (or estimated) capacities of "dumpsys batterystats --charged".
void ReadCapacities(std::string_view output, BatteryValues& values);
// The wlan0 address file: its text without trailing white space, when it has any;
// false when the phone refused ("Permission denied").
bool ReadMacAddressFile(std::string_view output, std::string& address);
// The first "address=" of "dumpsys wifi"; false when there is none.
bool ReadWifiMacAddress(std::string_view output, std::string& address);
// The text in the dump of the binder parcel that "service call iphonesubinfo 1"
// prints; false for a dump that is not a well-formed one.
bool ReadParcelText(std::string_view output, std::string& text);
// "settings list global": the default device name.
void ReadDeviceName(std::string_view output, BatteryValues& values);

}  // namespace qdrm::api::android
