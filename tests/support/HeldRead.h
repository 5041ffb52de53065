#pragma once
// Holds the next read of a chosen file in the thread that makes it until the test lets it
// go, so that a test can stop a worker between its look at its own state and its read,
// which no timing can do reliably. Reads of the same descriptor by other threads wait
// behind the held one. Only a test program built with HeldRead.cpp reads through it.
#include <chrono>
#include <string>

namespace qdrm::test {

class HeldRead {
public:
    // From now on the first read of a descriptor open on `path` is held.
    explicit HeldRead(const std::string& path);
    // Releases a read still held, and holds none after.
    ~HeldRead();
    HeldRead(const HeldRead&) = delete;
    HeldRead& operator=(const HeldRead&) = delete;

    // A read is held now; false when none came within `limit`.
    bool WaitUntilHeld(std::chrono::milliseconds limit);
    // The bytes waiting on the held read's descriptor; -1 while none is held.
    int Waiting() const;
    // The held read goes on, and the reads waiting behind it after it.
    void Release();
};

}  // namespace qdrm::test
