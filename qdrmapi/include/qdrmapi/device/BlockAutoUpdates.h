#pragma once
// A named scope that pauses the polling of one local hub while other work uses its
// command line. The first live scope stops the poll tick and waits up to 2 s for the
// outstanding command to finish; the last one to close starts the tick again.
#include "qdrmlib/Job.h"

namespace qdrm::api {

class LocalDevice;

class BlockAutoUpdates : public lib::DebugName {
public:
    // The reason of the pause while the link is down: the only scope that may be
    // opened on the serial worker thread (once the commands are dropped).
    static constexpr const char* kDisconnected = "Disconnected";

    BlockAutoUpdates(LocalDevice& device, const char* reason);
    ~BlockAutoUpdates();
    BlockAutoUpdates(const BlockAutoUpdates&) = delete;
    BlockAutoUpdates& operator=(const BlockAutoUpdates&) = delete;

    LocalDevice& m_device;
};

}  // namespace qdrm::api
