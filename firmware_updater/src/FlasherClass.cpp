/*
 * Identifies a board over the serial link and writes new firmware to it. The public update picks
 * the images for the board's code and tries them in turn; each try enters the bootloader, chooses
 * a packet handler, offers the image, then erases, writes, verifies and reboots. The handler knows
 * the protocol and calls back into txPcpPacket and rxPcpPacket to move its bytes. m_idMap caches
 * the identity, or the failure to get it, and m_pcpHandler is created once and reused. That order
 * matters: the handler must exist before any packet is sent.
 */
#include "firmware_updater/FlasherClass.h"

#include <cstdlib>
#include <thread>

#include "firmware_updater/FirmwareException.h"
#include "firmware_updater/FirmwareVersion.h"
#include "firmware_updater/PcpHandlerFactory.h"

namespace qdrm::firmware_updater {

namespace {

using Clock = std::chrono::steady_clock;

// Bootloaders of these codes speak version 1 and are not asked.
bool KnownVersionOneCode(const std::string& code) { return code == "un" || code == "db" || code == "mc"; }

// A missing key and an empty value look the same to callers, and looking up a key does not add it
// to the map.
std::string Value(const IdMap& map, const char* key) {
    const auto found = map.find(key);
    return found == map.end() ? std::string() : found->second;
}

// Bootloaders before this version cannot take firmware of the code "ps" on hardware "01".
constexpr std::string_view kFirstPsBootloader = "1.0.2";

}  // namespace

// Turns a reply such as "fc:mc,hw:01" into a map. Pieces without a value are skipped, the first of
// two equal keys wins, and text after a second colon is dropped.
IdMap DecodeIdResult(const std::string& reply) {
    IdMap map;
    for (const std::string& piece : split(reply, ',')) {
        const std::vector<std::string> parts = split(piece, ':');
        if (parts.size() < 2) continue;
        map.emplace(parts[0], parts[1]);
    }
    // "fc:" splits into a single part and is skipped above, so an empty code also ends up as "un".
    if (Value(map, "fc").empty()) map["fc"] = "un";
    return map;
}

FlasherClass::FlasherClass(FirmwareSerialClass& serial, std::string board, ProgressCallbacks callbacks)
    : m_serial(serial),
      m_board(std::move(board)),
      m_pcpTimeout(serial.Timing().pcpTimeout),
      m_callbacks(std::move(callbacks)) {}

FlasherClass::FlasherClass(FirmwareSerialClass& serial, const IdMap& idMap, std::string board,
                           ProgressCallbacks callbacks)
    : FlasherClass(serial, std::move(board), std::move(callbacks)) {
    // An empty map leaves m_idMap empty, which makes GetIDMap ask the device later; a filled one
    // stops it from asking.
    if (idMap.empty()) return;
    m_idMap = idMap;
    // A display board's replies take longer; the time-out is set once, here.
    if (Value(m_idMap, "fc") == "db") m_pcpTimeout = serial.Timing().displayPcpTimeout;
    // Adds an empty code only if the key is missing; emplace leaves an existing one alone.
    m_idMap.emplace("fc", "");
}

// Asks the device once and keeps the answer. The first "id" reaches the hub itself, so for boards
// other than the charger a second question is needed to identify the board behind it.
void FlasherClass::GetIDMap() {
    if (!m_idMap.empty()) return;
    try {
        std::string reply;
        m_serial.SendCommandGetReply("id", reply, false);
        IdMap map = decodeId(reply);
        if (m_board != "charger") {
            // On this hardware the display board is reached by starting its bootloader, which then
            // answers "id" itself. Both commands skip the prompt request, and the code is set to
            // "db" whatever the reply said.
            if (Value(map, "hw") == kDisplayChargerName) {
                m_serial.SendCommandGetReply("displayupdate", reply, true);
                m_serial.SendCommandGetReply("id", reply, true);
                map = decodeId(reply);
                map["fc"] = "db";
                m_serial.GetPrompt();
            } else {
                m_serial.SendCommandGetReply("proxy id", reply, false);
                if (startsWith(reply, "*E40")) throw firmware_exception("No proxy board on this hub");
                if (startsWith(reply, "*E90")) throw firmware_exception("Main board is in bootloader mode");
                map = decodeId(reply);
            }
        }
        // Stored only after every exchange has worked, so a failure leaves no half-filled identity
        // behind.
        m_idMap = std::move(map);
    } catch (const std::exception& e) {
        const firmware_exception failure(e, "Could not ID the hub");
        // Makes the map non-empty, so later calls return without asking the device again.
        // getFirmwareCode looks for this key and throws the same text.
        m_idMap["exception"] = failure.what();
        throw failure;
    }
}

std::string FlasherClass::getFirmwareCode() {
    GetIDMap();
    const auto failure = m_idMap.find("exception");
    if (failure != m_idMap.end()) throw firmware_exception("%s", failure->second.c_str());
    return Value(m_idMap, "fc");
}

// After a remembered failure this returns an empty string, whereas getFirmwareCode throws.
std::string FlasherClass::GetFirmwareVersion() {
    GetIDMap();
    return Value(m_idMap, "fw");
}

void FlasherClass::RunBootloader() {
    // Any board name other than "charger" or "proxy" starts the display board's bootloader.
    const char* command = m_board == "charger" ? "boot" : m_board == "proxy" ? "proxyupdate" : "displayupdate";
    try {
        std::string reply;
        m_serial.SendCommandGetReply(command, reply, false);
    } catch (const std::exception& e) {
        throw firmware_exception(e, "Failed to start bootloader");
    }
}

// Must follow RunBootloader, because "id" is meant for the bootloader here. The first handler
// stays for further images, and without a "pv" entry the protocol version is 1.
void FlasherClass::SetPcpHandlerVersion(const IdMap& idMap) {
    if (m_pcpHandler) return;
    std::string code = Value(idMap, "fc");
    if (code.empty()) code = "un";
    int version = 1;
    if (!KnownVersionOneCode(code)) {
        // The board sits in its bootloader, which names its protocol.
        std::string reply;
        m_serial.SendCommandGetReply("id", reply, true);
        const IdMap boot = decodeId(reply);
        const auto pv = boot.find("pv");
        if (pv != boot.end()) version = std::atoi(pv->second.c_str());
    }
    m_pcpHandler = PcpHandlerFactory::CreatePcpHandler(version);
}

void FlasherClass::Trace(std::string_view label, std::span<const std::uint8_t> bytes) {
    if (m_callbacks.traceText) m_callbacks.traceText(label);
    if (m_callbacks.traceData)
        m_callbacks.traceData(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool FlasherClass::IsDisplayBoard() const { return Value(m_idMap, "fc") == "db"; }

void FlasherClass::txPcpPacket(std::uint8_t command, std::span<const std::uint8_t> payload) {
    if (!m_pcpHandler) throw firmware_exception("No PCP handler");
    const std::vector<std::uint8_t> packet = m_pcpHandler->formatTxPcpPacket(command, payload);
    // An empty packet means there is nothing to send, and the input is then left unread.
    if (packet.empty()) return;
    // Whatever the board said unasked is of no use now.
    std::uint8_t stale[256];
    m_serial._read(stale, sizeof stale);
    Trace("txPcpPacket:", packet);
    const FirmwareUpdateTiming& timing = m_serial.Timing();
    if (IsDisplayBoard() && packet.size() > timing.displayPieceSize) {
        // Sends in pieces with a pause that grows with each piece's length. With a piece size of
        // 16, a 40-byte packet goes out as 16, 16 and 8 bytes. The piece size must be above zero
        // or the loop would not advance.
        for (std::size_t at = 0; at < packet.size(); at += timing.displayPieceSize) {
            const std::size_t piece = std::min(timing.displayPieceSize, packet.size() - at);
            m_serial._write(packet.data() + at, piece);
            std::this_thread::sleep_for(timing.displayByteDelay * static_cast<int>(piece));
        }
        return;
    }
    m_serial._write(packet.data(), packet.size());
}

// Feeds received bytes to the handler one at a time until a reply is complete, and accepts only a
// payload of exactly four bytes. Anything else ends in an exception, so a normal return means a
// full reply.
void FlasherClass::rxPcpPacket(ByteString& payload) {
    if (!m_pcpHandler) throw firmware_exception("No PCP handler");
    // This deadline moves on with each piece received, while the limit below stays fixed. With a
    // time-out of 2 s, a board that keeps sending is given up after 8 s.
    auto deadline = Clock::now() + m_pcpTimeout;
    // A board that keeps sending without ever completing a reply is given up too.
    const auto limit = Clock::now() + 4 * m_pcpTimeout;
    bool parsing = false;
    std::uint8_t bytes[255];
    while (true) {
        const ssize_t n = m_serial._read(bytes, sizeof bytes);
        if (n > 0) {
            const std::span<const std::uint8_t> received(bytes, static_cast<std::size_t>(n));
            Trace("rxPcpPacket:", received);
            deadline = Clock::now() + m_pcpTimeout;
            // Each reply is taken as soon as its last byte is in; bytes after it are stale.
            for (const std::uint8_t byte : received) {
                // Set by any byte, even one the handler ignores; it only selects which time-out
                // message is thrown.
                parsing = true;
                const int result = m_pcpHandler->parseRxPcpPacket(byte, payload);
                if (result == kPcpIgnored || result == kPcpMore) continue;
                if (result == kPcpComplete) {
                    if (payload.size() != 4) throw firmware_exception("Wrong reply payload size");
                    return;
                }
                if (result == kPcpErrorStatus)
                    throw firmware_exception("Error on reading packet: %s", m_pcpHandler->getRxErrorInfo().c_str());
                throw firmware_exception("Unknown PCP handler state %d, exiting loop", result);
            }
            continue;
        }
        const auto now = Clock::now();
        if (now >= deadline || now >= limit)
            throw firmware_exception(parsing ? "Communication with device failed" : "Device is not responding");
        // Sleeps in the kernel until the reply's bytes arrive.
        m_serial.WaitReadable(std::chrono::ceil<std::chrono::milliseconds>(std::min(deadline, limit) - now));
    }
}

// Sends one bare zero byte, without the handler's framing and without waiting for an answer.
void FlasherClass::RequestFirmwareEraseProgress() {
    const std::uint8_t request = 0x00;
    m_serial._write(&request, 1);
}

void FlasherClass::Report() {
    if (m_callbacks.progress && m_progress != nullptr) m_callbacks.progress(*m_progress);
}

void FlasherClass::SetProgress(int percent, FirmwareUpdateStage stage) {
    // Null until the public UpdateFirmware has stored the caller's object; without one, progress
    // is dropped silently.
    if (m_progress == nullptr) return;
    m_progress->percent = percent;
    m_progress->stage = stage;
    Report();
}

// False means only that the image does not fit this hardware, so the caller may try the next one.
// Other refusals throw, and the catch below adds the context.
bool FlasherClass::CryptInit(const FirmwareInstance& image) {
    try {
        if (!m_pcpHandler) throw firmware_exception("No PCP handler");
        const int result = m_pcpHandler->pcpCryptInit(*this, image.m_atValue, image.m_ktvect);
        switch (result) {
            case 0: return true;
            case 2: return false;  // the image is for other hardware
            case 1: throw firmware_exception("Invalid initialisation size");
            default: throw firmware_exception("Unexpected response code from device");
        }
    } catch (const std::exception& e) {
        throw firmware_exception(e, "Failed to initialise device");
    }
}

void FlasherClass::EraseFlash(const std::string& firmwareCode) {
    try {
        if (!m_pcpHandler) throw firmware_exception("No PCP handler");
        // Erasing fills the first 20 percent of the bar: a reported value of 50 shows as 10.
        m_pcpHandler->pcpEraseFlash(*this, firmwareCode,
                                    [this](int value) { SetProgress(value * 20 / 100, FirmwareUpdateStage::Erasing); });
    } catch (const std::exception& e) {
        throw firmware_exception(e, "Failed to erase flash");
    }
}

// Returns false when the device refuses a block with -1, after noting its index in m_stoppedBlock
// for the caller's message; other error codes throw.
bool FlasherClass::WriteFlash(const FirmwareInstance& image) {
    if (!m_pcpHandler) throw firmware_exception("No PCP handler");
    const std::size_t count = image.m_blocks.size();
    bool accepted = true;
    for (std::size_t i = 0; i < count; ++i) {
        const int result = m_pcpHandler->pcpWriteFlash(*this, image.m_blocks[i]);
        const unsigned block = static_cast<unsigned>(i);
        switch (result) {
            // Writing fills the range from 20 upwards. With 4 blocks, index 2 gives 20 + 160 / 4 =
            // 60. Multiplying before dividing matters, as i / count would be 0 in whole numbers.
            case 0: SetProgress(static_cast<int>(20 + 80 * i / count), FirmwareUpdateStage::Updating); continue;
            case -1: accepted = false; m_stoppedBlock = i; break;
            case 1: throw firmware_exception("Firmware block %u could not be decrypted (bad magic string)", block);
            case 2: throw firmware_exception("Firmware block %u exceeds bounds of upgradable flash area", block);
            case 3:
                throw firmware_exception(
                    "Firmware block %u : packet payload has a bad CRC32, and was not written to flash", block);
            case 4: throw firmware_exception("Firmware block %u: flash not blank before write", block);
            case 5: throw firmware_exception("Firmware block %u does not start at a whole block address", block);
            case 6: throw firmware_exception("Firmware block %u: device reports that payload was wrong size", block);
            default:
                // Results are signed bytes, so the mask restores the value the device sent: -2 is
                // shown as 254.
                throw firmware_exception("Unexpected response code %u from device after firmware block %u",
                                         static_cast<unsigned>(result & 0xFF), block);
        }
        // Reached only after a refusal: the break inside the switch leaves just the switch, while
        // an accepted block uses continue.
        break;
    }
    SetProgress(100, FirmwareUpdateStage::Updating);
    return accepted;
}

// Sends the image's checksum for the device to compare. A result of -1 returns false, which
// UpdateFirmware turns into an exception.
bool FlasherClass::CheckFlash(const FirmwareInstance& image) {
    if (!m_pcpHandler) throw firmware_exception("No PCP handler");
    const int result = m_pcpHandler->pcpCheckFlash(*this, image.m_flashCrc);
    switch (result) {
        case 0: return true;
        case -1: return false;
        case 1: throw firmware_exception("Failed to verify flash image: CRC32 error");
        case 2: throw firmware_exception("Device complained that supplied CRC32 was wrong length");
        case 3: throw firmware_exception("Device failed to validate the program");
        default:
            throw firmware_exception("Unexpected response code %u from device after checking flash",
                                     static_cast<unsigned>(result & 0xFF));
    }
}

void FlasherClass::Reboot() {
    try {
        if (!m_pcpHandler) throw firmware_exception("No PCP handler");
        m_pcpHandler->pcpReboot(*this);
        // No reply is read after the reboot packet, so this pause is the only wait for the device
        // to restart.
        std::this_thread::sleep_for(m_serial.Timing().afterReboot);
    } catch (const std::exception& e) {
        throw firmware_exception(e, "Failed to reboot device");
    }
}

// Returns false only when CryptInit finds the image is for other hardware. The two try blocks
// split at the first erase: errors before it say the firmware was not modified, later ones that
// the device may be unusable.
bool FlasherClass::UpdateFirmware(const std::shared_ptr<FirmwareInstance>& image, const IdMap& idMap) {
    try {
        RunBootloader();
        SetPcpHandlerVersion(idMap);
        if (!CryptInit(*image)) return false;
    } catch (const std::exception& e) {
        throw firmware_exception(e, "Firmware update failed to start. Firmware on device was not modified.");
    }
    const FirmwareUpdateTiming& timing = m_serial.Timing();
    try {
        SetProgress(0, FirmwareUpdateStage::Erasing);
        EraseFlash(image->m_firmwareCode);
        SetProgress(20, FirmwareUpdateStage::Updating);
        // A refused block or a failed check ends the update: the board holds no
        // verified firmware, and must not be reported complete.
        if (!WriteFlash(*image))
            throw firmware_exception("Device stopped taking firmware at block %zu", m_stoppedBlock);
        SetProgress(100, FirmwareUpdateStage::Verifying);
        std::this_thread::sleep_for(timing.beforeVerify);
        if (!CheckFlash(*image)) throw firmware_exception("Failed to verify flash image");
        SetProgress(100, FirmwareUpdateStage::Complete);
    } catch (const std::exception& e) {
        throw firmware_exception(e, "Firmware update failed. Device may now be unusable, and may need re-flashing.");
    }
    // From here on the image is verified, so a failing reboot is reported without the warning
    // about an unusable device.
    std::this_thread::sleep_for(timing.beforeReboot);
    if (m_callbacks.beforeReboot) m_callbacks.beforeReboot();
    Reboot();
    SetProgress(100, FirmwareUpdateStage::Rebooted);
    return true;
}

void FlasherClass::UpdateFirmware(const std::shared_ptr<FirmwareClass>& file, const IdMap& idMap,
                                  FirmwareUpdateProgress& progress) {
    // Keeps a pointer to the caller's object, which must outlive any further progress reports from
    // this instance.
    m_progress = &progress;
    std::string code = Value(idMap, "fc");
    if (m_board == "display") code = "db";
    if (m_board == "proxy") code = "mc";
    // EncodeFirmwareVersion gives 0 for text it cannot read, which is taken here as no display
    // firmware in the file.
    if (m_board == "display" && EncodeFirmwareVersion(file->GetVersion("db")) == 0)
        throw firmware_exception("Display board selected but the display firmware is not present.");
    // Checked only if the map has a "bl" entry. Encoded versions compare as numbers, so "1.0.10"
    // (0x01000A) counts as newer than "1.0.2" (0x010002), which a text comparison would get wrong.
    if (code == "ps" && idMap.count("bl") != 0 && Value(idMap, "hw") == "01" &&
        EncodeFirmwareVersion(Value(idMap, "bl")) < EncodeFirmwareVersion(kFirstPsBootloader))
        throw firmware_exception("The bootloader version is too old to support this firmware.");
    const auto images = file->m_firmware.find(code);
    if (images == file->m_firmware.end()) return;
    // Tries the images in their stored order and stops at the first the device accepts. A failure
    // thrown for one image ends the search.
    for (const auto& image : images->second)
        if (UpdateFirmware(image, idMap)) return;
    // No image was accepted and nothing was erased, so the device is taken out of its bootloader
    // before the error is raised.
    Reboot();
    throw firmware_exception("No compatible firmware found for this board.");
}

}  // namespace qdrm::firmware_updater
