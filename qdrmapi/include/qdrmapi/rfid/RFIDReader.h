#pragma once
// One RFID card reader as the RFID manager keeps it.
#include <chrono>
#include <string>

#include "qdrmapi/rfid/RFIDCardStatus.h"

namespace qdrm::api {

class RFIDReader {
public:
    virtual ~RFIDReader() = default;
    virtual std::string GetDescription() const = 0;
    virtual bool IsReady() = 0;
    virtual RFIDCardStatus GetCardStatus() = 0;
    // How long ago the reader last sent anything.
    virtual std::chrono::steady_clock::duration GetStatusAge() = 0;
    // Closes the reader's port; no event follows.
    virtual void Shutdown() = 0;
};

}  // namespace qdrm::api
