/*
 * Reads the one-line identity of a board, comma-separated "key:value" pairs that begin with
 * "mfr:", into an id record. The same class serves the main board and the proxy board, and m_type
 * decides which prompts it accepts and how strict it is. Pairs are applied one by one as they are
 * read, while the verdict on the whole identity waits for the end of the reply. That last step
 * also fills in a missing form factor, corrects the root location of hubs that report absent
 * firmware, and then runs the completion callback.
 */
#include "qdrmapi/parsers/Parser_id.h"

#include <algorithm>
#include <array>
#include <utility>

#include "qdrmapi/device/DeviceDefinition.h"
#include "qdrmapi/device/LocalDevice.h"
#include "qdrmapi/parsers/ReplyFields.h"
#include "qdrmapi/usb/IUSBTreeLookup.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/LogQuote.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::api::parser {

namespace {

// Model texts of older firmware that the catalogue does not know by these names.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kOldModelNames = {{
    {"Z16 Thunderbolt", "Brisolt2-16"},
    {"VQ8S", "Velquor8S"},
    {"VQ15S", "Velquor15S"},
    {"QS15-USB3", "Tarnvex15"},
    {"RV3-C10", "Brisolt3-C10"},
    {"RV3C10", "Brisolt3-C10"},
}};

template <typename Text>
void Store(std::string& field, const Text& value) {
    IDataInterface::SafeAssignWithCorruptionCheck(field, value);
}

// The catalogue is asked first, then the table of old names, and text known to neither is stored
// as received. For example, "VQ15S" becomes "Velquor15S" unless the catalogue already has an entry
// for it.
void StoreModel(std::string& field, std::string_view value) {
    if (const auto model = DeviceDefinition::GetDeviceFromModel(value)) {
        field.assign(model->GetName());
        return;
    }
    for (const auto& [old, current] : kOldModelNames) {
        if (value == old) {
            field.assign(current);
            return;
        }
    }
    Store(field, value);
}

}  // namespace

Parser_id::Parser_id(LocalDevice& device, IDataInterfaceAccessor<data::id>& record, FirmwareType type)
    : RecordParser(device, record, type == FirmwareType::ProxyBoard ? "proxy id" : "id", "Parser_id",
                   DataProviderFlags::None),
      m_type(type) {
    if (type == FirmwareType::ProxyBoard) MarkOptional();
}

// The type is tested as a set of bits, so a value that combines the proxy bit with others counts
// as a proxy too.
bool Parser_id::IsProxy() const {
    return (static_cast<std::uint32_t>(m_type) & static_cast<std::uint32_t>(FirmwareType::ProxyBoard)) != 0;
}

// The match is exact, unlike a prefix test: a prompt with anything after the command is not a
// leading line. The "bootd" prompt counts only when the type has the display board bit.
bool Parser_id::IsLeadingLine(std::string_view line) const {
    if (line == ">> id" || line == "boot>> id") return true;
    if ((static_cast<std::uint32_t>(m_type) & static_cast<std::uint32_t>(FirmwareType::DisplayBoard)) != 0 &&
        line == "bootd>> id")
        return true;
    return IsProxy() && line == ">> proxy id";
}

bool Parser_id::ParseImpl(std::string_view line) {
    // These two lines carry no data and pass without touching the record.
    if (line == "id " || line == "OK") return true;
    if (!line.starts_with("mfr:")) {
        QDRM_LOG_ERROR("Invalid 'id' response in '%s'", PrintableText(lib::LogQuote(line)).c_str());
        return false;
    }
    ReplyFieldList pairs;
    SplitReplyLine(pairs, line, ",");
    if (pairs.empty()) return false;
    // A board's line cut on its way has lost the serial number near its end: the pairs it
    // kept would pass, over those read before, for what the hub runs, so none is applied.
    if (!IsProxy() &&
        std::none_of(pairs.begin(), pairs.end(), [](std::string_view pair) { return pair.starts_with("sn:"); }))
        return false;

    bool failed = false;
    IDataAccessorInstance<data::id> record(m_record);
    for (const std::string_view pair : pairs) {
        ReplyFieldList parts;
        SplitReplyLine(parts, pair, ":");
        // A pair that does not split into exactly two parts fails the line, but the loop goes on:
        // the other pairs are still stored, and the failure is only returned at the end.
        if (parts.size() != 2) {
            QDRM_LOG_ERROR("Missing pair");
            failed = true;
            continue;
        }
        const std::string_view key = parts[0];
        const std::string_view value = parts[1];
        if (key == "mfr") {
            Store(record->m_manufacturer, value);
        } else if (key == "mode") {
            // An unknown mode is logged and leaves the earlier mode in place; it does not fail the
            // line.
            if (value == "main")
                record->m_operatingMode = 'm';
            else if (value == "boot")
                record->m_operatingMode = 'b';
            else
                QDRM_LOG_ERROR("Unhandled operating mode '%s'", PrintableText(lib::LogQuote(value)).c_str());
        } else if (key == "hw") {
            StoreModel(record->m_model, value);
        } else if (key == "hwid") {
            // An unreadable board number is stored as 0 and fails the line, so a number from an
            // earlier reply does not linger.
            if (!ReadReplyInteger(value, record->m_boardID)) {
                record->m_boardID = 0;
                failed = true;
            }
        } else if (key == "fw") {
            Store(record->m_firmwareRevision, value);
        } else if (key == "bl") {
            Store(record->m_bootloaderRevision, value);
        } else if (key == "sn") {
            // The serial number that discovery found in the USB tree is the one to keep.
            const std::string& known = m_device.GetDescriptor().GetSerialNumber();
            if (known.empty())
                Store(record->m_serialNumber, value);
            else
                Store(record->m_serialNumber, known);
        } else if (key == "group") {
            Store(record->m_group, value);
        } else if (key == "fc") {
            // This form factor also marks the board record as Power Delivery version 2, a side
            // effect outside the id record.
            if (value == "ps") {
                IDataAccessorInstance<data::bd> board(m_device.GetDeviceData().m_bd);
                board->m_powerDeliveryVersion = 2;
            }
            Store(record->m_formFactor, value);
        } else if (key == "pv") {
            Store(record->m_pv, value);
        } else {
            // Unknown keys only cause a warning, so firmware that adds a pair does not make the
            // whole identity fail.
            QDRM_LOG_WARN("Unhandled key:value pair in 'id' response '%s:%s'",
                          PrintableText(lib::LogQuote(key)).c_str(), PrintableText(lib::LogQuote(value)).c_str());
        }
    }
    return !failed;
}

void Parser_id::OnFinishedImpl() {
    {
        IDataAccessorInstance<data::id> record(m_record);
        // Only a reply that gave no form factor gets a derived one: model "Marwen-C4" gives "ps",
        // any other model gives "mc" on a proxy and "un" on a main board.
        if (record->m_formFactor.empty()) {
            // Power Delivery hubs; the catalogue's name of the model counts as well.
            const std::string& model = record->m_model;
            if (model == "Calvorn 4" || model == "Marwen-4" || model == "Marwen-C4")
                record->m_formFactor = "ps";
            else
                record->m_formFactor = IsProxy() ? "mc" : "un";
        }
        // A main board is known only by its serial number.
        record->m_valid = IsProxy() || !record->m_serialNumber.empty();
        if (m_enabled.load() && !record->IsValid()) {
            // A garbled identity names no hub: it is asked again, never taken as read.
            record->m_valid = false;
            RejectReply("HardwareInfo invalid after parse");
        }
        // The control location then stands for a chip inside the hub, so the root is worked out
        // from the USB tree instead.
        if (record->m_firmwareRevision == "Absent")
            m_device.SetRootLocationID(
                GetAbsentFirmwareRootLocationID(m_device.GetControlLocationID(), IUSBTreeLookup::Current().get()));
    }
    // Runs for a rejected identity as well, so a caller waiting on it must check the record and
    // not take the call as success. The record accessor has been released by then.
    if (m_completion) m_completion();
}

// Walks up from the control chip to the hub's root. Behind the serial bridge, a last hop of 1 or 3
// means two levels up: hops 2.4.3 lead to 2. For the other listed device a last hop of 5 means one
// level up: 2.5 leads to 2. A null tree, an unknown node or another last hop returns the control
// location unchanged.
LocationID Parser_id::GetAbsentFirmwareRootLocationID(LocationID control, const IUSBTreeLookup* tree) {
    if (control == InvalidLocationID || !tree || !HasFirstHop(control)) return control;
    const auto node = tree->FindNodeByLocationID(control);
    if (!node) return control;
    const unsigned last = GetLastHop(control);
    if (node->m_vidPid == kSerialBridge) {
        if (last != 1 && last != 3) return control;
        const LocationID up = GetParentLocationID(control);
        // If the parent has no hop left, there is no second level to climb to, and the result is
        // the invalid location.
        return HasFirstHop(up) ? GetParentLocationID(up) : InvalidLocationID;
    }
    if (node->m_vidPid == USBVidPid{0x2CD9, 0x0021}) return last == 5 ? GetParentLocationID(control) : control;
    return control;
}

}  // namespace qdrm::api::parser
