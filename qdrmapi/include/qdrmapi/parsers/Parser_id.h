#pragma once
// Reads the reply to "id" (and "proxy id" for the proxy board): one line of
// comma-separated key:value pairs naming the maker, operating mode, model, hardware id,
// firmware and bootloader versions, serial number, group and form factor. Model names
// become the catalogue's names; a hub without firmware gets its root location worked
// out from its control device.
#include <functional>

#include "qdrmapi/data/id.h"
#include "qdrmapi/device/FirmwareType.h"
#include "qdrmapi/parsers/RecordParser.h"
#include "qdrmapi/usb/LocationID.h"

namespace qdrm::api {
class IUSBTreeLookup;
}

namespace qdrm::api::parser {

class Parser_id : public RecordParser<data::id> {
public:
    // Called on the serial worker thread after every complete block, outside the lock.
    using Completion = std::function<void()>;

    // `type`: None for the main board, ProxyBoard ("proxy id"), DisplayBoard for the
    // display board's bootloader.
    Parser_id(LocalDevice& device, IDataInterfaceAccessor<data::id>& record, FirmwareType type);

    // ">> id" or "boot>> id"; also "bootd>> id" for the display board and ">> proxy id"
    // for the proxy board.
    bool IsLeadingLine(std::string_view line) const override;
    // The display board is asked at its bootloader's prompt; the others at the hub's own.
    FirmwareType Prompt() const override {
        return m_type == FirmwareType::DisplayBoard ? FirmwareType::DisplayBoard : FirmwareType::None;
    }
    bool ParseImpl(std::string_view line) override;
    void OnFinishedImpl() override;

    // Set before the hub connects.
    void SetCompletion(Completion completion) { m_completion = std::move(completion); }
    FirmwareType GetFirmwareType() const { return m_type; }

    // The root location of a hub without firmware: from its control device's location,
    // by the kind of control device found there (`tree` may be null).
    static LocationID GetAbsentFirmwareRootLocationID(LocationID control, const IUSBTreeLookup* tree);

private:
    bool IsProxy() const;

    const FirmwareType m_type;
    Completion m_completion;
};

}  // namespace qdrm::api::parser
