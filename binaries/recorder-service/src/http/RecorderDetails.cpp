// "/details": the recorder's version, identity, up time, addresses, folders and machine.
#include "qdrmhttp/server/Query.h"
#include "qdrmhttp/server/StandardResponses.h"
#include "qdrmcommon/ServiceDetails.h"
#include "qdrmlib/json/ValueReference.h"
#include "qdrmrecorder/http/RecorderClientConnection.h"

namespace qdrm {

// The helpers build one JSON document between them: `details` is made on `document`, each call
// adds its own part, and the body is taken from `document` at the end, so a new part has to be
// added before the response is assigned.
void RecorderClientConnection::DoHttpGetDetails(http::Response& response, const http::Query& query) {
    json::DocumentCreator document;
    json::ValueReference details(document);
    common::AddVersionDetails(details);
    common::AddInstanceDetails(details);
    common::AddHostDetails(details);
    common::AddBuildDetails(details);
    common::AddFolderDetails(details);
    common::AddMachineDetails(details);
    response = http::CreateStandardHeader(*query.m_request, document.GetDocument(), http::Status::ok);
}

}  // namespace qdrm
