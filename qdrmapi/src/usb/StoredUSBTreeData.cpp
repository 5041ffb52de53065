#include "qdrmapi/usb/StoredUSBTreeData.h"

#include <algorithm>
#include <mutex>
#include <string_view>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <gsl/narrow>

#include "USBTreeSavedData.pb.h"
#include "qdrmapi/encoder/PBLogHandler.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/WholeFile.h"

namespace qdrm::api {

namespace {

// Parses the saved table. When the bytes do not parse as a whole (a file cut short,
// or an entry the runtime refuses), the entries are taken one by one: each one that
// is complete and well-formed is kept, and reading stops where the bytes are cut.
void ParseSavedData(std::string_view bytes, pbs::USBTreeSavedData& saved) {
    const int size = gsl::narrow<int>(bytes.size());
    if (saved.ParseFromArray(bytes.data(), size)) return;
    saved.Clear();
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    google::protobuf::io::CodedInputStream input(data, size);
    for (;;) {
        const int start = input.CurrentPosition();
        const std::uint32_t tag = input.ReadTag();
        if (tag == 0 || !google::protobuf::internal::WireFormatLite::SkipField(&input, tag)) return;
        pbs::USBTreeSavedData entry;
        if (entry.ParseFromArray(data + start, input.CurrentPosition() - start)) saved.MergeFrom(entry);
    }
}

}  // namespace

std::filesystem::path GetUSBTreeSavedDataFilename() {
    return lib::Settings::m_settingsPath / "usbtree-saved-data.dat";
}

bool UpdateStoredUSBTreeData(const std::filesystem::path& file, std::span<USBRootFigures> roots,
                             boost::system::error_code& ec) {
    // Read, merge and write are one step: a second scan's update waits for the first.
    static std::mutex updateMutex;
    std::lock_guard lock(updateMutex);
    // Keys that are not valid UTF-8 are reported through the runtime's log.
    InstallPBLogHandler();

    pbs::USBTreeSavedData saved;
    std::string bytes;
    boost::system::error_code readError;  // a missing file is an empty table
    if (lib::ReadFile(bytes, file, readError)) ParseSavedData(bytes, saved);

    auto& controllers = *saved.mutable_m_hostcontrollers();
    for (USBRootFigures& root : roots) {
        if (root.m_hostControllerType == HostControllerType::Unknown ||
            root.m_hostControllerType == HostControllerType::Thunderbolt)
            continue;
        // A new controller starts from zero, so its first figures become its peaks.
        auto& peaks = controllers[root.m_hostControllerHardwareID];
        peaks.set_m_peakmemory(std::max(peaks.m_peakmemory(), root.m_memoryUsage));
        peaks.set_m_peakendpoints(std::max(peaks.m_peakendpoints(), root.m_openEndpoints));
        root.m_peakEndpointMemory = peaks.m_peakmemory();
        root.m_peakOpenEndpoints = peaks.m_peakendpoints();
    }

    bytes.clear();
    saved.SerializeToString(&bytes);
    return lib::WriteFile(bytes, file, ec);
}

}  // namespace qdrm::api
