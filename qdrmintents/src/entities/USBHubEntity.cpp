/*
 * Turns one decoded hub record into an entity whose properties feed its display texts and its
 * property list.
 */
#include "qdrmintents/entities/USBHubEntity.h"

namespace qdrm::intents {

// id is copied before record is moved into data, which holds only while id is declared ahead of
// data; the body reads data for the same reason.
USBHubEntity::USBHubEntity(JSON_Hub record) : id(record.SerialNumber), data(std::move(record)) {
    hardware.value = data.Hardware;
    serialNumber.value = data.SerialNumber;
    ports.value = data.nrOfPorts;
    // A hub without a host serial port carries the text "Unknown", which is also what it sorts by.
    serialPort.value = data.HostSerialPort.value_or("Unknown");
    firmware.value = data.Firmware;
    formFactor.value = data.FormFactor;
    // 0.0 stands for an unreported version.
    usbVersion.value = data.USBVersion.value_or(0.0);
}

const TypeDisplayRepresentation& USBHubEntity::typeDisplayRepresentation() {
    static const TypeDisplayRepresentation representation{"Quendarium Hub", "%lld Quendarium Hubs"};
    return representation;
}

DisplayRepresentation USBHubEntity::displayRepresentation() const {
    return {hardware.value,
            hardware.value + " (" + serialNumber.value + ") @ " + serialPort.value + " with " +
                std::to_string(ports.value) + " ports",
            "hub"};
}

std::vector<PropertyView> USBHubEntity::Properties() const {
    return {{"serialNumber", serialNumber.title, serialNumber.value},
            {"hardware", hardware.title, hardware.value},
            {"ports", ports.title, ports.value},
            {"serialPort", serialPort.title, serialPort.value},
            {"firmware", firmware.title, firmware.value},
            {"formFactor", formFactor.title, formFactor.value},
            {"usbVersion", usbVersion.title, usbVersion.value}};
}

}  // namespace qdrm::intents
