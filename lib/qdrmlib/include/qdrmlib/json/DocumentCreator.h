#pragma once
// Owns one JSON document (with its own memory pool) whose root starts as an empty
// object. References taken from it must not outlive it.
#include "qdrmlib/json/RapidJson.h"

namespace qdrm::json {

class DocumentCreator {
public:
    DocumentCreator() { m_document.SetObject(); }
    // References point into the document, so it never moves.
    DocumentCreator(const DocumentCreator&) = delete;
    DocumentCreator& operator=(const DocumentCreator&) = delete;

    rapidjson::Document& GetDocument() { return m_document; }
    const rapidjson::Document& GetDocument() const { return m_document; }

private:
    rapidjson::Document m_document;
};

}  // namespace qdrm::json
