// Replies of a version-2 bootloader.
#include "PcpReplyFuzz.h"
#include "firmware_updater/PcpHandlerV2.h"

// As with version 1, a fresh codec per input keeps earlier replies from influencing this one.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qdrm::firmware_updater::PcpHandlerV2 codec;
    qdrm::test::FuzzPcpReplies(codec, data, size);
    return 0;
}
