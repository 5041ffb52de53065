#pragma once
// How the allocator of a program that serves many clients keeps to its memory ceiling.
// The program asks for it in its main, before it starts a thread: the library never does
// so itself, so that linking it changes nobody's allocator.
namespace qdrm::http {

// A few arenas in all, and blocks of a megabyte or more mapped apart, so that what a wave
// of clients took goes back to the system once they have left (MemoryTrim).
void ShapeAllocatorForServer();

}  // namespace qdrm::http
