/*
 * Picks single values out of the text that commands print on an Android phone and stores them in
 * BatteryValues or an output string. The functions share no state and can run in any order, each
 * on the output of its own command. Most use a regular expression on the whole text; storage,
 * memory and parcels are split into lines and fields. A value that is not found mostly keeps what
 * it had before, with the exceptions noted at the functions.
 */
#include "qdrmapi/battery/AndroidOutput.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "qdrmlib/Regex.h"
#include "qdrmlib/RegexMatch.h"
#include "qdrmlib/StringHelpers.h"
#include "usb/Utf16.h"

namespace qdrm::api::android {

namespace {

using lib::GetRegexMatchedNumber;
using lib::GetRegexMatchedString;

// The pieces are views into `text` and must not outlive it.
std::vector<std::string_view> Split(std::string_view text, const char* separators) {
    std::vector<std::string_view> pieces;
    tokenise(pieces, text, separators);
    return pieces;
}

// The leading decimal digits of a field; 0 without any.
std::uint64_t Unsigned(std::string_view field) {
    // strtoull needs a terminated string, which a view into a longer line is not. A number too
    // large for it becomes the largest value.
    const std::string copy(field);
    return std::strtoull(copy.c_str(), nullptr, 10);
}

}  // namespace

// None of the readers below calls this, so the limit holds only for output that the caller has
// passed through here.
std::string CapLines(std::string_view output) { return lib::CapLineLengths(output, kMaxLineLength); }

// Without a match the stored level stays as it was, while the temperature becomes -999. Status and
// health start from 0 here, so their earlier values are not kept.
int ReadBatteryLevels(std::string_view output, BatteryValues& values) {
    int level = 0;
    if (GetRegexMatchedNumber(level, output, "level: *([^\n]*)", 1)) values.m_currentLevel = level;
    int status = 0;
    GetRegexMatchedNumber(status, output, "status: *([^\n]*)", 1);
    // The number is not checked against the enum; GetBatteryChargingStatusString answers "none"
    // for one it does not know.
    values.m_chargingStatus = static_cast<ChargingStatus>(status);
    int temperature = 0;
    // The phone reports tenths of a degree: 253 becomes 25.3.
    values.m_temperature = GetRegexMatchedNumber(temperature, output, "temperature: *([^\n]*)", 1)
                               ? static_cast<float>(temperature / 10.0)
                               : -999.0f;
    int health = 0;
    GetRegexMatchedNumber(health, output, "health: *([^\n]*)", 1);
    values.m_health = static_cast<BatteryHealth>(health);
    return level;
}

void ReadProperties(std::string_view output, BatteryValues& values) {
    // The second property is tried only when the first gives nothing.
    if (GetRegexMatchedString(values.m_phoneSerialNumber, output, "\\[ril.serialnumber\\]: \\[(.*)\\]", 1) ||
        GetRegexMatchedString(values.m_phoneSerialNumber, output, "\\[ro.serialno\\]: \\[(.*)\\]", 1))
        values.m_haveSerialNumber = true;
    GetRegexMatchedString(values.m_phoneProductType, output, "\\[ro.product.model\\]: \\[(.*)\\]", 1);
    std::string release;
    std::string sdk;
    // Release and SDK must both be found, or none of the three version fields changes. Release 14
    // with SDK 34 gives "Android 14, API level 34".
    if (GetRegexMatchedString(release, output, "\\[ro\\.build\\.version\\.release\\]: \\[([^\\]]*)\\]", 1) &&
        GetRegexMatchedString(sdk, output, "\\[ro\\.build\\.version\\.sdk\\]: \\[([^\\]]*)\\]", 1)) {
        values.m_phoneSoftwareVersion = "Android " + release + ", API level " + sdk;
        values.m_phoneOSType = "Android";
        values.m_haveSoftwareVersion = true;
    }
}

void ReadStorage(std::string_view output, BatteryValues& values) {
    for (const std::string_view line : Split(output, "\n")) {
        // The path alone has 17 characters, so a shorter line cannot contain it.
        if (line.size() <= 16 || line.find("/storage/emulated") == std::string_view::npos) continue;
        const auto fields = Split(line, " \t");
        if (fields.size() < 6) continue;
        // From "/dev/fuse 1000 400 600 40% /storage/emulated" this takes 1000 as the total and 600
        // as the available space. If several lines match, the last one counts.
        values.m_totalDataCapacity = Unsigned(fields[1]);
        values.m_totalDataAvailable = Unsigned(fields[3]);
    }
}

void ReadMemory(std::string_view output, BatteryValues& values) {
    for (const std::string_view line : Split(output, "\n")) {
        if (line.size() >= 9 && line.find("MemTotal:") != std::string_view::npos) {
            // "MemTotal: 8000 kB" gives 8000; the unit is dropped, so the value stays in the unit
            // the phone printed.
            if (const auto fields = Split(line, " \t"); fields.size() >= 2) values.m_totalMemory = Unsigned(fields[1]);
        } else if (line.size() >= 13 && line.find("MemAvailable:") != std::string_view::npos) {
            if (const auto fields = Split(line, " \t"); fields.size() >= 2) values.m_freeMemory = Unsigned(fields[1]);
        }
    }
}

void ReadBluetoothName(std::string_view output, BatteryValues& values) {
    GetRegexMatchedString(values.m_phoneIdentity, output, "name: *([^\n]*)", 1);
}

void ReadCapacities(std::string_view output, BatteryValues& values) {
    GetRegexMatchedNumber(values.m_capacity, output, "Min learned battery capacity: *([0-9]+) *mAh", 1);
    GetRegexMatchedNumber(values.m_capacityNew, output, "Max learned battery capacity: *([0-9]+) *mAh", 1);
    // The estimate is a fallback for when neither learned capacity is known, and it goes into
    // m_capacityNew alone. Values already present on entry count as known.
    if (values.m_capacity <= 0 && values.m_capacityNew <= 0)
        GetRegexMatchedNumber(values.m_capacityNew, output, "Estimated battery capacity: *([0-9]+) *mAh", 1);
}

bool ReadMacAddressFile(std::string_view output, std::string& address) {
    if (output.find("Permission denied") != std::string_view::npos) return false;
    const auto end = output.find_last_not_of(qdrm::detail::kWhiteSpace);
    // Cuts the line end and other trailing white space. For blank output the address stays
    // unchanged, yet the result is still true.
    if (end != std::string_view::npos) address = output.substr(0, end + 1);
    return true;
}

bool ReadWifiMacAddress(std::string_view output, std::string& address) {
    // Matches six pairs of lower-case hexadecimal digits; upper-case ones are not accepted.
    return GetRegexMatchedString(
        address, output, "address=([0-9a-f]{2}:[0-9a-f]{2}:[0-9a-f]{2}:[0-9a-f]{2}:[0-9a-f]{2}:[0-9a-f]{2})", 1);
}

// Rebuilds a text from a parcel's hex dump: words[1] is its length in UTF-16 units and the units
// follow from words[2], two to a word. The words 00000000 00000002 00690048 hold the units 0048
// and 0069, which is "Hi". `text` is set only on success.
bool ReadParcelText(std::string_view output, std::string& text) {
    const auto lines = Split(output, "\n");
    if (lines.empty() || lines.front() != "Result: Parcel(") return false;
    std::vector<std::uint32_t> words;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string line(lines[i]);
        unsigned offset = 0;
        unsigned word[4] = {};
        // Scanning stops at the quoted character column, so a last line with fewer than four words
        // simply converts fewer.
        const int converted =
            std::sscanf(line.c_str(), "  %x: %x %x %x %x", &offset, &word[0], &word[1], &word[2], &word[3]);
        // The offset counts bytes and must match the words collected so far: after one full line
        // it is 0x10, that is 4 * 4. A lost or repeated line therefore fails.
        if (converted < 2 || offset != 4 * words.size()) return false;
        words.insert(words.end(), word, word + (converted - 1));
    }
    if (words.size() < 3) return false;
    const std::size_t count = words[1];
    std::vector<std::uint8_t> bytes;  // UTF-16LE
    for (std::size_t i = 2; i < words.size() && bytes.size() < 2 * count; ++i) {
        // The low half of a word comes first in the text, so it is taken before the high half.
        for (const std::uint32_t half : {words[i] & 0xFFFFu, words[i] >> 16}) {
            // With an odd count the high half of the last word is padding.
            if (bytes.size() == 2 * count) break;
            bytes.push_back(static_cast<std::uint8_t>(half & 0xFF));
            bytes.push_back(static_cast<std::uint8_t>(half >> 8));
        }
    }
    text = usb::Utf16LEToUtf8(bytes);
    return true;
}

void ReadDeviceName(std::string_view output, BatteryValues& values) {
    static constexpr std::string_view kKey = "default_device_name=";
    const auto at = output.find(kKey);
    if (at == std::string_view::npos) return;
    const std::string_view rest = output.substr(at + kKey.size());
    // Without a line end, find gives npos and the rest of the output is taken.
    values.m_phoneModel = rest.substr(0, rest.find('\n'));
}

}  // namespace qdrm::api::android
