/*
 * Pins the names and message texts of three boost::system error categories: API errors, errors of
 * the hub's command line, and kernel return codes. The tests pass raw numbers to message() and
 * compare the whole text, so a shifted table entry fails here. A number without a text of its own
 * must still give a message that carries it, in decimal for the first two categories and in hex
 * for the third.
 */
#include <gtest/gtest.h>

#include "qdrmapi/device/HubErrorCategories.h"

namespace api = qdrm::api;

TEST(HubErrorCategories, NamesAndApiTexts) {
    EXPECT_STREQ(api::api_boost_error_category.name(), "api_boost_error_category");
    EXPECT_STREQ(api::cli::boost_error_category.name(), "cli_boost_error_category");
    EXPECT_STREQ(api::iokit_error_category.name(), "iokit");

    EXPECT_EQ(api::MakeErrorCode(api::ApiError::UnresponsiveHub).message(), "Unresponsive hub");
    EXPECT_EQ(api::MakeErrorCode(api::ApiError::CommandLineNotResponding).message(),
              "The hub's command line interface is not responding - reconnect the power to the hub");
    EXPECT_EQ(api::api_boost_error_category.message(0), "FIXME: Text for api_boost_error_category 0");
    EXPECT_EQ(api::api_boost_error_category.message(3), "FIXME: Text for api_boost_error_category 3");
    // Codes of one category compare by value and category instance.
    EXPECT_EQ(api::MakeErrorCode(api::ApiError::UnresponsiveHub),
              boost::system::error_code(1, api::api_boost_error_category));
    // Both codes hold the value 1, so only the category can make them unequal.
    EXPECT_NE(boost::system::error_code(1, api::api_boost_error_category),
              boost::system::error_code(1, api::cli::boost_error_category));
}

TEST(HubErrorCategories, HubErrorNumbers) {
    const auto& cli = api::cli::boost_error_category;
    EXPECT_EQ(cli.message(7), "Hub 1 is not ACKing SMBus transactions");
    EXPECT_EQ(cli.message(16), "UCS1002 IC may be unexpectedly asleep, or returning 0 for non-zero register");
    // The port is the code less 64, padded to two places: 65 gives " 1" and 80 gives "16". Their
    // neighbours 64 and 81 are among the unlisted values below.
    EXPECT_EQ(cli.message(65), "UCS1002 on port  1 is not ACKing SMBus transactions");
    EXPECT_EQ(cli.message(80), "UCS1002 on port 16 is not ACKing SMBus transactions");
    EXPECT_EQ(cli.message(102), "Firmware has bad configuration image for hub 3");
    EXPECT_EQ(cli.message(103), cli.message(102));
    EXPECT_EQ(cli.message(104), cli.message(102));
    EXPECT_EQ(cli.message(211), "UCS1002 IC has wrong resistance on ILIM pin (33k needed for 2.5A limit)");
    EXPECT_EQ(cli.message(400), "TERR_COMMAND_NOT_RECOGNISED");
    EXPECT_EQ(cli.message(426), "TERR_BAD_ERROR_FLAG");
    EXPECT_EQ(cli.message(900), "BERR_UNRECOGNISED_COMMAND");
    // Values beside and between the listed ones; -5 shows that a negative number keeps its sign in
    // the text.
    for (const int unlisted : {0, 10, 15, 17, 64, 81, 99, 108, 199, 212, 399, 427, 899, 901, -5})
        EXPECT_EQ(cli.message(unlisted), "FIXME: Text for cli_boost_error_category " + std::to_string(unlisted));
}

TEST(HubErrorCategories, KernelReturnCodes) {
    const auto& iokit = api::iokit_error_category;
    EXPECT_EQ(iokit.message(0), "no error");
    // The constant exceeds INT_MAX, so the cast turns it into the negative int that message()
    // takes; both stand for the same 32 bits.
    EXPECT_EQ(iokit.message(static_cast<int>(0xE00002C5u)), "exclusive access an device already open");
    EXPECT_EQ(iokit.message(static_cast<int>(0xE00002F0u)), "data was not found");
    EXPECT_EQ(iokit.message(static_cast<int>(0xE000404Fu)), "Pipe has stalled, error needs to be cleared");
    EXPECT_EQ(iokit.message(static_cast<int>(0xE0004061u)), "Pipe ref not recognized");
    EXPECT_EQ(iokit.message(0x12345678), "unknown kern_return_t (12345678)");
    // Gaps of the table and negative values fall to the unlisted text, in 32-bit form.
    EXPECT_EQ(iokit.message(static_cast<int>(0xE00002CBu)), "unknown kern_return_t (e00002cb)");
    EXPECT_EQ(iokit.message(static_cast<int>(0xE0004050u)), "unknown kern_return_t (e0004050)");
    // All 32 bits of -1 are set, hence eight digits; widened to 64 bits before printing it would
    // show sixteen.
    EXPECT_EQ(iokit.message(-1), "unknown kern_return_t (ffffffff)");
}
