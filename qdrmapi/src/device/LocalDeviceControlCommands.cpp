// The typed hub commands: each builds one line of the hub's command language.
#include "LogSections.h"
#include "qdrmapi/battery/BatteryData.h"
#include "qdrmapi/battery/IBatteryRecords.h"
#include "qdrmapi/device/LocalDevice.h"
#include "qdrmapi/parsers/ParserCustomCommand.h"
#include "qdrmapi/parsers/Parser_bd.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmlib/Utf8Text.h"
#include "qdrmplatform/FixedString.h"

namespace qdrm::api {

namespace {

using CommandText = FixedString<64>;

// Gives nullptr for a value outside the three cases; Gate and AllGates test for that and return
// false before any command text is built.
const char* GateWord(data::GateControl control) {
    switch (control) {
        case data::GateControl::Open: return "open";
        case data::GateControl::Close: return "close";
        case data::GateControl::Stop: return "stop";
    }
    return nullptr;
}

// The reboot is echoed after a normal prompt and after the main bootloader's.
class RebootCommand : public parser::ParserCustomCommand {
public:
    using ParserCustomCommand::ParserCustomCommand;
    // The whole line must match, prompt included, so a line that merely contains the word reboot
    // does not count as the echo.
    bool IsLeadingLine(std::string_view line) const override {
        return line == ">> reboot" || line == "boot>> reboot";
    }
};

}  // namespace

// The typed commands that wait for the hub's answer go through here, so they share one wait limit,
// kTypedCommandWait, and one way of handing back an error text. Reboot does not: it calls
// SendCommand and returns without waiting for a result.
bool LocalDevice::SendTypedCommand(const std::string& command, const ErrorText& error) {
    return SendCommandWaitResult(command, error, true, kTypedCommandWait);
}

// Turns a requested mode into the letter for this particular hub, so the same request can produce
// different commands on different hubs.
char LocalDevice::GetModeLetter(data::SanitisedPortMode mode) const {
    std::int32_t powerDelivery = 0;
    {
        // The board data is held only for this one read; the choice below works on the copied
        // number.
        const auto board = GetData_bd();
        powerDelivery = board->m_powerDeliveryVersion;
    }
    if (mode == data::SanitisedPortMode::Off) return 'o';
    // With a power delivery version above 0, Sync, Charge and Biased all become 'c'. Off has to be
    // tested before this line, or it would turn into 'c' as well.
    if (powerDelivery > 0) return 'c';
    switch (mode) {
        case data::SanitisedPortMode::Sync: return 's';
        case data::SanitisedPortMode::Charge: return 'c';
        case data::SanitisedPortMode::Biased: return 'b';
        default: return 'o';
    }
}

// A true result says only that SendCommand took the command, not that the hub has restarted. The
// reply goes to the callback, which does nothing but log it.
bool LocalDevice::Reboot(const ErrorText& error) {
    // Copied into the callback, so that writing the log line later needs nothing from the device
    // object.
    const std::string logName = GetLogName();
    auto command = std::make_shared<RebootCommand>(*this, "reboot", [logName](const std::vector<std::string>& lines) {
        if (!lib::TaskManager::IsShuttingDown())
            QDRM_LOG_DEBUG(kHubSection, "[%s] Reboot finished : %s", logName.c_str(),
                           lines.empty() ? "<empty>" : PrintableText(lines.front()).c_str());
    });
    if (SendCommand(command, false)) return true;
    if (error) *error = "Not connected";
    return false;
}

bool LocalDevice::Beep(const ErrorText& error, std::int32_t milliseconds) {
    CommandText text;
    text.sprintf("beep %d", milliseconds);
    return SendTypedCommand(text.str(), error);
}

bool LocalDevice::ClearRebootFlag(const ErrorText& error) { return SendTypedCommand("crf", error); }

bool LocalDevice::ClearErrorFlags(const ErrorText& error) { return SendTypedCommand("cef", error); }

// Each flag adds its own word: both flags give "sef 5OV 5UV", and no flag leaves the bare "sef".
bool LocalDevice::SetErrorFlags5V(const ErrorText& error, common::data::VoltageFlags flags) {
    std::string text = "sef";
    if (flags & common::data::OverVoltage) text += " 5OV";
    if (flags & common::data::UnderVoltage) text += " 5UV";
    return SendTypedCommand(text, error);
}

bool LocalDevice::SetErrorFlags12V(const ErrorText& error, common::data::VoltageFlags flags) {
    std::string text = "sef";
    if (flags & common::data::OverVoltage) text += " 12OV";
    if (flags & common::data::UnderVoltage) text += " 12UV";
    return SendTypedCommand(text, error);
}

bool LocalDevice::SetErrorFlagsTemperature(const ErrorText& error, common::data::TemperatureFlags flags) {
    std::string text = "sef";
    if (flags & common::data::OverTemperature) text += " OT";
    return SendTypedCommand(text, error);
}

// The enum's value is itself the character sent. Unlike the overload taking a SanitisedPortMode,
// this one does not look at the hub's power delivery version.
bool LocalDevice::SetModeAllPorts(const ErrorText& error, data::SetPortMode mode) {
    CommandText text;
    text.sprintf("mode %c", static_cast<char>(mode));
    return SendTypedCommand(text.str(), error);
}

// The letter comes from GetModeLetter, so Sync sends "mode s" on a hub whose power delivery
// version is 0 and "mode c" on one where it is above 0.
bool LocalDevice::SetModeAllPorts(const ErrorText& error, data::SanitisedPortMode mode) {
    CommandText text;
    text.sprintf("mode %c", GetModeLetter(mode));
    return SendTypedCommand(text.str(), error);
}

bool LocalDevice::SetModePort(const ErrorText& error, std::uint64_t port, data::SetPortMode mode) {
    CommandText text;
    text.sprintf("mode %c %u", static_cast<char>(mode), static_cast<unsigned>(port));
    return SendTypedCommand(text.str(), error);
}

bool LocalDevice::SetModePort(const ErrorText& error, std::uint64_t port, data::SanitisedPortMode mode) {
    CommandText text;
    text.sprintf("mode %c %u", GetModeLetter(mode), static_cast<unsigned>(port));
    return SendTypedCommand(text.str(), error);
}

bool LocalDevice::ClearLCD(const ErrorText& error) { return SendTypedCommand("clcd", error); }

bool LocalDevice::SetRemoteControl(const ErrorText& error, std::string_view mode) {
    // Only the modes the hub knows: any other text would become part of a command.
    if (mode == "on") return SendTypedCommand("remote", error);
    if (mode == "off") return SendTypedCommand("remote exit", error);
    if (mode == "keys" || mode == "auto") return SendTypedCommand("remote " + std::string(mode), error);
    // Reached only by a word outside the four; nothing has been sent to the hub by then.
    if (error) *error = "Remote control is \"on\", \"off\", \"keys\" or \"auto\"";
    return false;
}

bool LocalDevice::SetSecurityArmed(const ErrorText& error, bool armed) {
    return SendTypedCommand(armed ? "sec arm" : "sec disarm", error);
}

// A -1 in either bound drops the range altogether: 1 and 4 give "proxy rgb start 1-4", while 1 and
// -1 give "proxy rgb start".
bool LocalDevice::SetRGBControl(const ErrorText& error, bool enable, std::int32_t firstPort, std::int32_t lastPort) {
    const char* word = enable ? "start" : "leave";
    CommandText text;
    if (firstPort == -1 || lastPort == -1)
        text.sprintf("proxy rgb %s", word);
    else
        text.sprintf("proxy rgb %s %zu-%zu", word, static_cast<std::size_t>(firstPort),
                     static_cast<std::size_t>(lastPort));
    return SendTypedCommand(text.str(), error);
}

bool LocalDevice::SetPortRGB(const ErrorText& error, std::uint64_t port, std::uint32_t colour) {
    CommandText text;
    // The colour is padded to eight hex digits: port 3 with 0xFF00 gives "proxy rgb_led 3
    // 0000FF00".
    text.sprintf("proxy rgb_led %zu %08X", static_cast<std::size_t>(port), static_cast<unsigned>(colour));
    return SendTypedCommand(text.str(), error);
}

bool LocalDevice::SetPortLED(const ErrorText& error, std::uint64_t port, std::uint32_t led, std::uint32_t value) {
    CommandText text;
    text.sprintf("ledb %u %u %u", static_cast<unsigned>(port), static_cast<unsigned>(led),
                 static_cast<unsigned>(value));
    return SendTypedCommand(text.str(), error);
}

// Packs three LED levels into one value, lowest byte first: 0x00FF8010 sets LED 1 to 16, LED 2 to
// 128 and LED 3 to 255. The top byte is ignored.
bool LocalDevice::SetPortAllLED(const ErrorText& error, std::uint64_t port, std::uint32_t value) {
    ErrorText texts[3];
    bool ok = true;
    for (std::uint32_t led = 1; led <= 3; ++led) {
        // Each LED gets a string of its own, so one command's text cannot replace another's, and
        // the joining below has three valid pointers even when the caller passed no error.
        texts[led - 1] = std::make_shared<std::string>();
        // Every LED is set, whatever became of the one before.
        ok = SetPortLED(texts[led - 1], port, led, (value >> (8 * (led - 1))) & 0xFF) && ok;
    }
    if (!ok && error) *error = *texts[0] + "\n" + *texts[1] + "\n" + *texts[2];
    return ok;
}

// A hub with a nonzero power delivery version gets no command: the result is false and error is
// left as it was.
bool LocalDevice::EnableProfile(const ErrorText& error, std::uint64_t profile, bool enable) {
    {
        const auto board = GetData_bd();
        if (board->m_powerDeliveryVersion != 0) return false;
    }
    CommandText text;
    text.sprintf("en_profile %zu %u", static_cast<std::size_t>(profile), enable ? 1u : 0u);
    return SendTypedCommand(text.str(), error);
}

// The port comes first, then the profiles in list order: port 2 with profiles 1 and 4 gives
// "set_profiles 2 1 4".
bool LocalDevice::SetPortProfiles(const ErrorText& error, std::uint64_t port, const ProfileList& profiles) {
    CommandText text;
    text.sprintf("set_profiles %u", static_cast<unsigned>(port));
    for (const std::uint32_t profile : profiles) text.append_sprintf(" %u", static_cast<unsigned>(profile));
    return SendTypedCommand(text.str(), error);
}

bool LocalDevice::Gate(const ErrorText& error, std::uint64_t port, data::GateControl control) {
    const char* word = GateWord(control);
    if (!word) return false;
    CommandText text;
    text.sprintf("proxy gate %s %d", word, static_cast<int>(port));
    return SendTypedCommand(text.str(), error);
}

bool LocalDevice::AllGates(const ErrorText& error, data::GateControl control) {
    const char* word = GateWord(control);
    if (!word) return false;
    CommandText text;
    text.sprintf("proxy gate %s all", word);
    return SendTypedCommand(text.str(), error);
}

// Restarts the device attached to the port, not the hub, through the battery record found by the
// device's serial number. A port without a slot state gives false with no text.
bool LocalDevice::RebootDevice(const ErrorText& error, std::uint64_t port) {
    const auto slot = GetSlotState(port);
    if (!slot) return false;
    // An empty port has nothing to reboot, like a device the battery monitor does not know.
    const auto node = slot->GetUSBNode();
    if (!node) return true;
    const auto phone = IBatteryRecords::Find(node->m_serialNumber);
    if (!phone) return true;
    std::string reason;
    if (phone->RebootDevice(reason)) return true;
    if (error) {
        // Adds to the text already there instead of replacing it, which lets RebootDevices collect
        // one line for each failed reboot.
        if (!error->empty()) *error += '\n';
        FixedString<256> line;
        line.sprintf("%s:%zu=Reboot failed (%s)", m_descriptor.GetSerialNumber().c_str(),
                     static_cast<std::size_t>(port), reason.c_str());
        *error += line.view();
    }
    return false;
}

bool LocalDevice::RebootDevices(const ErrorText& error) {
    if (error) error->clear();
    bool ok = true;
    const std::uint64_t count = GetPortCount();
    // Ports count from 1. The call stands before "&& ok" so that a failure on one port does not
    // keep the later ones from being tried.
    for (std::uint64_t port = 1; port <= count; ++port) ok = RebootDevice(error, port) && ok;
    return ok;
}

// Has the board data requested again without waiting for a result to return. GetModeLetter and
// EnableProfile decide by the power delivery version in the board data, so their choices can
// change once new data is in.
void LocalDevice::ReRunHardwareCapabilities() {
    for (const auto& board : GetParsers({&LocalDevice::m_parserBd})) {
        board->m_lastRequestTime.store(parser::IDataProvider::Now());
        board->ForceRefetch();
        board->MakeRequest(false, true);
    }
}

}  // namespace qdrm::api
