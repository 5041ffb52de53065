#pragma once
// Names rapidjson::Document for headers that only pass documents by reference, without
// the library itself (its own forward header would configure it before RapidJson.h).
// Sources that use a document include qdrmlib/json/RapidJson.h.
namespace rapidjson {
template <typename CharType>
struct UTF8;
class CrtAllocator;
template <typename BaseAllocator>
class MemoryPoolAllocator;
template <typename Encoding, typename Allocator, typename StackAllocator>
class GenericDocument;
typedef GenericDocument<UTF8<char>, MemoryPoolAllocator<CrtAllocator>, CrtAllocator> Document;
}  // namespace rapidjson
