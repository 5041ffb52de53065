// What the cloud inventory reads back: pages of the cloud's lists (hub and device
// fields), and the stored-hash documents that the service changes and saves. Any bytes
// give a page outcome or a changed document, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qdrmapi/cloud/CloudStatusQuery.h"
#include "qdrmapi/cloud/StoredCloudHashes.h"
#include "qdrmlib/json/JsonFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    using qdrm::api::CloudStatusQuery;
    CloudStatusQuery::Result result;
    CloudStatusQuery::ReadPage(text, &CloudStatusQuery::FillHub, result);
    CloudStatusQuery::ReadPage(text, &CloudStatusQuery::FillDevice, result);

    rapidjson::Document stored;
    if (qdrm::json::ParseJSONText(stored, text)) {
        qdrm::api::StoredHashChanges changes;
        changes.Set("S1", "id", 1);
        changes.ForgetHash("S2");
        changes.Remove("S3");
        changes.Set("S2", "id2", 2);
        changes.SetId("S4", "id4");
        changes.Adopt("S5", "id5");
        changes.ApplyTo(stored);
    }
    return 0;
}
