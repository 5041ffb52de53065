#pragma once
// Owns one JSON document (with its own memory pool) whose root starts as an empty
// object. References taken from it must not outlive it.
#include <cstddef>

#include "qdrmlib/json/RapidJson.h"

namespace qdrm::json {

class DocumentCreator {
public:
    DocumentCreator() { m_document.SetObject(); }
    // References point into the document, so it never moves.
    DocumentCreator(const DocumentCreator&) = delete;
    DocumentCreator& operator=(const DocumentCreator&) = delete;

    // The document's values live in this creator: it is never swapped with, or moved
    // into, a document that outlives it.
    rapidjson::Document& GetDocument() { return m_document; }
    const rapidjson::Document& GetDocument() const { return m_document; }

private:
    // Most documents built are answers of a few hundred bytes: they fit here, and the
    // pool takes memory from the heap only for larger ones.
    static constexpr std::size_t kInlineBytes = 2048;
    alignas(std::max_align_t) char m_inline[kInlineBytes];
    rapidjson::MemoryPoolAllocator<> m_pool{m_inline, kInlineBytes};
    rapidjson::Document m_document{&m_pool};
};

}  // namespace qdrm::json
