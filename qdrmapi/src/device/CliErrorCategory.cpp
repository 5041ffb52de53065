/*
 * Turns the error numbers a hub prints into texts for boost error codes. A number from 65 to 80
 * names a port and gets its text by calculation; the others are searched in a table, and a number
 * found nowhere gives a text that contains it. The conversion keeps no state and does not fail on
 * unknown numbers.
 */
#include <cstdio>
#include <string_view>

#include "qdrmapi/device/HubErrorCategories.h"

namespace qdrm::api::cli {

// An error code refers to its category object, and boost tells categories apart by identity, so
// there must be one shared object that outlives the codes.
const cli_boost_error_category boost_error_category;

namespace {

// One table entry. The search goes from top to bottom and the first match wins, so the order
// matters only if a number is listed twice.
struct Row {
    int value;
    // A view is enough because the texts are string literals, which live as long as the program.
    std::string_view text;
};

// Texts of the error numbers a hub prints; 65 to 80 are made by rule below.
constexpr Row kRows[] = {
    {1, "SMBus SMBCLK line stuck low"},
    {2, "SMBus SMBDAT line stuck low"},
    {3, "SMBus SMBCLK line stuck high"},
    {4, "SMBus SMBDAT line stuck high"},
    {5, "SMBus SMBCLK-SMBDAT short circuit"},
    {6, "SMBus SMBDAT-SMBCLK short circuit"},
    {7, "Hub 1 is not ACKing SMBus transactions"},
    {8, "Hub 2 is not ACKing SMBus transactions"},
    {9, "Hub 3 is not ACKing SMBus transactions"},
    {16, "UCS1002 IC may be unexpectedly asleep, or returning 0 for non-zero register"},
    {100, "Firmware has bad configuration image for hub 1"},
    {101, "Firmware has bad configuration image for hub 2"},
    {102, "Firmware has bad configuration image for hub 3"},
    {103, "Firmware has bad configuration image for hub 3"},
    {104, "Firmware has bad configuration image for hub 3"},
    {105, "Thermistor lookup table wrong length"},
    {106, "Rogue flash write prevented"},
    {107, "DP=DM Profile missing"},
    {200, "Hardware ID is not supported by this firmware"},
    {201, "Hub 2 expected (according to hardware ID), but not found"},
    {202, "Hub 3 expected (according to hardware ID), but not found"},
    {203, "Hub 2 was found, but was not expected (according hardware ID)"},
    {204, "Hub 3 was found, but was not expected (according hardware ID)"},
    {205, "Port count (according to hardware ID) does not match PORT_COUNT pin"},
    {206, "Thermistor not detected, but was expected. Missing? Wrong value? Wrong pull-up resistor?"},
    {207, "12V rail expected (according hardware ID), but not detected"},
    {208, "12V rail was detected, but was not expected (according hardware ID)"},
    {209, "UCS1002 IC has wrong revision number"},
    {210, "UCS1002 IC has wrong product ID"},
    {211, "UCS1002 IC has wrong resistance on ILIM pin (33k needed for 2.5A limit)"},
    {400, "TERR_COMMAND_NOT_RECOGNISED"},
    {401, "TERR_EXTRANEOUS_PARAMETER"},
    {402, "TERR_INVALID_PARAMETER"},
    {403, "TERR_WRONG_PASSWORD"},
    {404, "TERR_MISSING_PARAMETER"},
    {405, "TERR_SMBUS_READ_ERR"},
    {406, "TERR_SMBUS_WRITE_ERR"},
    {407, "TERR_UNKNOWN_PROFILE_ID"},
    {408, "TERR_PROFILE_LIST_TOO_LONG"},
    {409, "TERR_MISSING_PROFILE_ID"},
    {410, "TERR_INVALID_PORT_NUMBER"},
    {411, "TERR_MALFORMED_HEXADECIMAL"},
    {412, "TERR_BAD_HEX_DIGIT"},
    {413, "TERR_MALFORMED_BINARY"},
    {414, "TERR_BAD_BINARY_DIGIT"},
    {415, "TERR_BAD_DECIMAL_DIGIT"},
    {416, "TERR_OUT_OF_RANGE"},
    {417, "TERR_ADDRESS_TOO_LONG"},
    {418, "TERR_MISSING_PASSWORD"},
    {419, "TERR_MISSING_PORT_NUMBER"},
    {420, "TERR_MISSING_MODE_CHAR"},
    {421, "TERR_INVALID_MODE_CHAR"},
    {422, "TERR_MODE_CHANGE_SYS_ERR_FLAG"},
    {423, "TERR_CONSOLE_MODE_NOT_REMOTE"},
    {424, "TERR_PARAMETER_TOO_LONG"},
    {425, "TERR_BAD_LED_PATTERN"},
    {426, "TERR_BAD_ERROR_FLAG"},
    {900, "BERR_UNRECOGNISED_COMMAND"},
};

}  // namespace

const char* cli_boost_error_category::name() const noexcept { return "cli_boost_error_category"; }

std::string cli_boost_error_category::message(int value) const {
    // Used only for the two formatted texts, both well under 96 characters. Table texts are copied
    // straight into the result and may be longer.
    char text[96];
    // This range is tested before the table, so a row with a number from 65 to 80 would never be
    // used.
    if (value >= 65 && value <= 80) {
        // 65 is port 1 and 80 is port 16. The width of 2 puts an extra space before single digits.
        std::snprintf(text, sizeof text, "UCS1002 on port %2d is not ACKing SMBus transactions", value - 64);
        return text;
    }
    for (const Row& row : kRows)
        if (row.value == value) return std::string(row.text);
    // Reached for 0, negative numbers and gaps in the table such as 10.
    std::snprintf(text, sizeof text, "FIXME: Text for cli_boost_error_category %d", value);
    return text;
}

}  // namespace qdrm::api::cli
