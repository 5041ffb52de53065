#include "qdrmapiservice/SwaggerDocuments.h"

#include "qdrmhttp/swagger/EmbeddedDocuments.h"

namespace qdrm::swagger {

// The build's table of this program's documents.
extern const EmbeddedDocument kApiDocuments[];
extern const std::size_t kApiDocumentsCount;

bool GetSwaggerFileAPI(std::string& text, std::string_view name) {
    static const EmbeddedDocuments documents(kApiDocuments, kApiDocumentsCount);
    return documents.Get(text, name);
}

}  // namespace qdrm::swagger
