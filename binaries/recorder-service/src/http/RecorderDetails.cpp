// "/details": the recorder's version, identity, up time, addresses, folders and machine.
#include "RecorderRequest.h"
#include "qdrmcommon/ServiceDetails.h"
#include "qdrmrecorder/http/RecorderClientConnection.h"

namespace qdrm {

void RecorderClientConnection::DoHttpGetDetails(http::Response& response, const http::Query& query) {
    json::DocumentCreator document;
    json::ValueReference details(document);
    common::AddVersionDetails(details);
    common::AddInstanceDetails(details);
    common::AddHostDetails(details);
    common::AddBuildDetails(details);
    common::AddFolderDetails(details);
    common::AddMachineDetails(details);
    recorderhttp::SendJson(response, query, document);
}

}  // namespace qdrm
