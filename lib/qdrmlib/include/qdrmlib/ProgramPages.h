#pragma once
// The memory the files of the program and its libraries hold in the process. Start-up
// runs through much of their code once (every subsystem is created, the command line
// read, the documents prepared); the service then idles in a small part of it.
#include <cstddef>

namespace qdrm::lib {

// Hands back the mapped pages of the read-only segments (code, constant data, dynamic
// symbol tables) of the program and its libraries: they stay in the page cache and come
// back on their next use, so that only what the process goes on to use counts as its
// memory. Writable and relocated (RELRO) pages, and every page of an object with text
// relocations, are left alone. Returns the bytes of the ranges handed back.
std::size_t ReleaseReadOnlyPages();

}  // namespace qdrm::lib
