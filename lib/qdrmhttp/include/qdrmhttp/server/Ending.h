#pragma once
// How a connection is ended by the service rather than by its peer.

namespace qdrm::http {

enum class Ending {
    // It makes room for another: what it is doing is finished or answered "try again
    // later", and it closes once nothing is under way.
    Gently,
    // Its right to the connection was withdrawn: its work stops and it closes now.
    AtOnce,
};

}  // namespace qdrm::http
