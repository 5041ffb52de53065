#pragma once
// Stands in for the hub device: owns one hub's state, serves it to snapshot
// encoders and its board description to port records, and records the port mode
// commands it is asked to send.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qdrmapi/data/DeviceData.h"
#include "qdrmapi/data/IDataAccessorInstance.h"
#include "qdrmapi/data/IDeviceDataSource.h"
#include "qdrmapi/data/ISlotOwner.h"

namespace qdrm::api {

class Device : public ISlotOwner, public IDeviceDataSource {
public:
    struct ModeCommand {
        std::int32_t m_port;
        data::SetPortMode m_mode;
    };

    Device() : m_deviceData(*this) {}

    data::DeviceData& GetDeviceData() override { return m_deviceData; }

    IDataAccessorInstance<const data::bd> GetData_bd() const override {
        return IDataAccessorInstance<const data::bd>(m_deviceData.m_bd);
    }
    IDataAccessorInstance<data::bd> GetData_bd() { return IDataAccessorInstance<data::bd>(m_deviceData.m_bd); }

    bool SetModePort(const std::shared_ptr<std::string>& error, std::int32_t port, data::SetPortMode mode) override {
        m_modeCommands.push_back({port, mode});
        if (!m_acceptModeCommands && error) *error = "*E12 mode refused";
        return m_acceptModeCommands;
    }

    data::DeviceData m_deviceData;
    std::vector<ModeCommand> m_modeCommands;
    bool m_acceptModeCommands = true;
};

}  // namespace qdrm::api
