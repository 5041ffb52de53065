#pragma once
// What a port record asks of the hub that reported it: the board description
// that maps ports to USB locations, and the port mode command.
#include <cstdint>
#include <memory>
#include <string>

#include "qdrmapi/data/IDataAccessorInstance.h"
#include "qdrmapi/data/PortModes.h"
#include "qdrmapi/data/bd.h"

namespace qdrm::api {

class ISlotOwner {
public:
    virtual ~ISlotOwner() = default;

    // The board description, locked for as long as the view lives.
    virtual IDataAccessorInstance<const data::bd> GetData_bd() const = 0;
    // Sends the mode command for the port; the hub's error text arrives in `error`.
    virtual bool SetModePort(const std::shared_ptr<std::string>& error, std::int32_t port,
                             data::SetPortMode mode) = 0;
};

}  // namespace qdrm::api
