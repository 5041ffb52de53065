// Replies of a version-1 bootloader.
#include "PcpReplyFuzz.h"
#include "firmware_updater/PcpHandlerV1.h"

// The codec is made anew for each input, so a crash replays from its bytes alone.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qdrm::firmware_updater::PcpHandlerV1 codec;
    qdrm::test::FuzzPcpReplies(codec, data, size);
    return 0;
}
