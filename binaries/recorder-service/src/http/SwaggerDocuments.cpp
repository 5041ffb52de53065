#include "qdrmrecorder/http/SwaggerDocuments.h"

#include "qdrmhttp/swagger/EmbeddedDocuments.h"

namespace qdrm::swagger {

// The build's table of the recorder's documents.
extern const EmbeddedDocument kRecorderDocuments[];
extern const std::size_t kRecorderDocumentsCount;

bool GetSwaggerFileRecorder(std::string& text, std::string_view name) {
    static const EmbeddedDocuments documents(kRecorderDocuments, kRecorderDocumentsCount);
    return documents.Get(text, name);
}

}  // namespace qdrm::swagger
