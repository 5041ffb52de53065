#pragma once
// Flashes one board of a hub: the main board ("charger"), or the secondary board, a
// display board ("display") or the board behind the main board's pass-through ("proxy").
// Identifies the board, starts its bootloader, picks the packet codec, then initialises,
// erases, writes, checks and reboots, reporting progress. Throws firmware_exception;
// chained texts say whether the board's firmware was modified.
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "firmware_updater/FirmwareClass.h"
#include "firmware_updater/FirmwareSerialClass.h"
#include "firmware_updater/FirmwareUpdateProgress.h"
#include "firmware_updater/PcpBaseClass.h"

namespace qdrm::firmware_updater {

using IdMap = std::map<std::string, std::string>;

// An identity reply ("key:value,key:value"); the first value of a key counts, pieces
// without a colon are skipped, and a missing or empty "fc" becomes "un".
IdMap DecodeIdResult(const std::string& reply);

class FlasherClass : public PcpPacketLink {
public:
    // The model name of main boards that carry a display board.
    static constexpr std::string_view kDisplayChargerName = "Kestrin8 Charger";

    // Identifies the board over the line when first asked.
    FlasherClass(FirmwareSerialClass& serial, std::string board, ProgressCallbacks callbacks);
    // With the board's known identity; an empty map identifies over the line as well.
    FlasherClass(FirmwareSerialClass& serial, const IdMap& idMap, std::string board, ProgressCallbacks callbacks);
    ~FlasherClass() override = default;

    void setBoard(const std::string& board) { m_board = board; }
    const std::string& Board() const { return m_board; }
    const IdMap& IdentityMap() const { return m_idMap; }
    std::chrono::milliseconds PcpTimeout() const { return m_pcpTimeout; }

    // Fills the identity once; a failure is kept and repeated by getFirmwareCode.
    void GetIDMap();
    std::string getFirmwareCode();
    std::string GetFirmwareVersion();
    IdMap decodeId(const std::string& reply) const { return DecodeIdResult(reply); }

    void RunBootloader();
    void SetPcpHandlerVersion(const IdMap& idMap);
    bool CryptInit(const FirmwareInstance& image);
    void EraseFlash(const std::string& firmwareCode);
    // False when the board stopped taking blocks (result -1).
    bool WriteFlash(const FirmwareInstance& image);
    // False when the board reported the image as not verified (result -1).
    bool CheckFlash(const FirmwareInstance& image);
    void Reboot();

    void txPcpPacket(std::uint8_t command, std::span<const std::uint8_t> payload) override;
    void rxPcpPacket(ByteString& payload) override;
    void RequestFirmwareEraseProgress() override;

    // Flashes the board's images of the file, reporting through `progress`; nothing when
    // the file has none for the board.
    void UpdateFirmware(const std::shared_ptr<FirmwareClass>& file, const IdMap& idMap,
                        FirmwareUpdateProgress& progress);
    // Flashes one image; false when the board refused it before anything changed.
    bool UpdateFirmware(const std::shared_ptr<FirmwareInstance>& image, const IdMap& idMap);

private:
    void Report();
    void SetProgress(int percent, FirmwareUpdateStage stage);
    void Trace(std::string_view label, std::span<const std::uint8_t> bytes);
    bool IsDisplayBoard() const;

    FirmwareSerialClass& m_serial;
    std::string m_board;
    IdMap m_idMap;
    std::chrono::milliseconds m_pcpTimeout;
    ProgressCallbacks m_callbacks;
    FirmwareUpdateProgress* m_progress = nullptr;
    std::shared_ptr<PcpBaseClass> m_pcpHandler;
    // The block the board last stopped at.
    std::size_t m_stoppedBlock = 0;
};

}  // namespace qdrm::firmware_updater
