// qdrm_crash_reports: the crash reports of the service, read and on request deleted.
#include <filesystem>
#include <string>
#include <vector>

#include "qdrmapi/jsonrpc/JsonHelpers.h"
#include "qdrmapi/jsonrpc/JsonRpcApi.h"
#include "qdrmlib/Base64.h"
#include "qdrmlib/CrashHandler.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/WholeFile.h"

namespace qdrm::api {

void JsonRpcApi::qdrm_crash_reports(json::ValueReference reply, json::ConstValueReference request) {
    const json::ConstValueReference first = request["params"][0];
    // Deletion needs a JSON true as the first parameter; another type, such as the number 1,
    // leaves the call a plain read, which asks for no scope here.
    const bool remove = first->IsBool() && first->GetBool();
    if (remove && !RequireScope(reply, "qdrm_crash_reports", JsonHelpers::SCOPE_API_ADMIN)) return;

    std::vector<std::filesystem::path> entries;
    // Without a crash-report folder there is nothing of ours to list, let alone delete.
    if (!lib::Settings::m_crashReportFolder.empty()) lib::CrashHandler::GetCrashReportFilenames(entries);
    // No entries at all answers 0, while entries that gave no content answer null, so a caller can
    // tell the two apart.
    if (entries.empty()) {
        reply["result"] = 0;
        return;
    }
    json::ValueReference result = reply["result"];
    result.GetValue().SetNull();
    for (const auto& entry : entries) {
        std::error_code ec;
        // symlink_status does not follow links, so a link is skipped, neither read nor deleted,
        // even when it points to a regular file.
        if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(entry, ec))) continue;
        std::string content;
        boost::system::error_code readError;
        if (lib::ReadFile(content, entry, readError) && !content.empty()) {
            if (!result->IsObject()) result.GetValue().SetObject();
            // Base64 lets names and contents that are not valid UTF-8 travel in JSON.
            result[base64::Encode(entry.filename().string())] = base64::Encode(content);
        }
        if (remove) std::filesystem::remove(entry, ec);
    }
}

}  // namespace qdrm::api
