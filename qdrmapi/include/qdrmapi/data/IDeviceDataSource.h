#pragma once
// What a snapshot encoder needs of a hub: its state. An encoder holds a shared
// reference to it for its whole life; a reference made from a counted hub handle
// keeps the hub active for that time.
#include <memory>

namespace qdrm::api::data {
class DeviceData;
}

namespace qdrm::api {

class IDeviceDataSource {
public:
    virtual ~IDeviceDataSource() = default;

    virtual data::DeviceData& GetDeviceData() = 0;
};

using DeviceDataSourceHandle = std::shared_ptr<IDeviceDataSource>;

}  // namespace qdrm::api
