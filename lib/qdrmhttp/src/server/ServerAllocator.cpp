#include "qdrmhttp/server/ServerAllocator.h"

#include <malloc.h>

namespace qdrm::http {

namespace {

// Each thread that allocates gets an arena of its own, up to eight per core, and
// malloc_trim (MemoryTrim) gives back the free pages inside each arena but never the free
// top of any arena but the first, which keeps up to kKeptTop: after a wave of clients the
// network threads, the pool's workers and its temporary workers (some 60 arenas) kept
// 50 to 80 MB, and the next wave, served from other arenas, took the service past 100 MB.
// Four arenas keep what a wave leaves to a few megabytes and let the next reuse it (with
// eight, a wave of WebSockets still crept up by some megabytes a wave); small blocks come
// from each thread's own cache whatever its arena. The allocator fixes the number once a
// thread beyond the first few needs an arena: hence before any thread starts.
constexpr int kArenas = 4;

// Texts and bodies of megabytes come and go with their clients. Left to itself, the
// allocator raises its mmap threshold to the largest block freed, and from then on
// keeps such blocks in each network thread's arena after their clients left: a few
// hostile clients left the service hundreds of megabytes larger. Blocks of this size
// or more are mapped apart and go back to the system when freed.
constexpr int kLargeBlock = 1024 * 1024;
// A fixed mmap threshold also fixes the trim threshold at its 128 KiB default: every
// reply of a few hundred kilobytes then shrank its thread's heap when freed and faulted
// it in again for the next one. Each arena keeps up to this much free at its top.
constexpr int kKeptTop = 2 * kLargeBlock;

}  // namespace

void ShapeAllocatorForServer() {
    // Called before the log is set up, so nothing is logged: an allocator that refuses
    // these (a sanitizer's, which answers 0 to every setting) keeps its own ways.
    ::mallopt(M_ARENA_MAX, kArenas);
    ::mallopt(M_MMAP_THRESHOLD, kLargeBlock);
    ::mallopt(M_TRIM_THRESHOLD, kKeptTop);
}

}  // namespace qdrm::http
