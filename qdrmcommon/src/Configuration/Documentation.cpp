/*
 * Gives the fixed web address of the English PDF user manual.
 */
#include "qdrmcommon/Configuration.h"

namespace qdrm::common {

std::string GetDocumentationFilename() {
    return "https://downloads.quendarium.example/documentation/en/Quendarium-Hub-API-User-Manual.pdf";
}

}  // namespace qdrm::common
