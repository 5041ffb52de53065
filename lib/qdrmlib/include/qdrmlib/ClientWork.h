#pragma once
// The work a client's request does on the calling thread. A client that leaves, or the
// stop of the process, ends it between two of its steps: each step (a hub command line,
// an entry of a batch) asks Abandoned() first. The stop waits until no work holds a
// client's session before the network the sessions use goes.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace qdrm::lib {

class ClientWork {
public:
    // Set once the client is gone; its session sets it, its work only reads it.
    using LeftFlag = std::shared_ptr<const std::atomic<bool>>;

    // Marks the calling thread as working for the client whose leaving sets `left` (none:
    // only the stop ends the work) for the life of the scope.
    explicit ClientWork(LeftFlag left);
    ~ClientWork();
    ClientWork(const ClientWork&) = delete;
    ClientWork& operator=(const ClientWork&) = delete;

    // Whether the calling thread works for a client that left, or the process stops;
    // false on a thread that does no client's work.
    static bool Abandoned();
    // Between two steps of a request that runs as a job of a lane of the pool (a hub's
    // requests): while other lanes' jobs wait for a turn, the calling worker lets them take
    // it and waits until its lane's turn comes again, when the request goes on ahead of
    // the rest of its lane. It keeps its place in its lane meanwhile, and whatever it holds
    // (its hub, the hub's polling pause). False, at once, when nobody else waits or the
    // calling thread runs no job of a lane.
    static bool GiveTurn();
    // For the life of the scope the calling job of a lane holds no turn: others take it
    // while the job waits for something another job may hold as that one waits for its
    // turn (a hub's command line held by a settings script). The scope ends once the
    // job's lane gives it a turn again. Nothing on a thread that runs no job of a lane.
    class TurnAside {
    public:
        TurnAside();
        ~TurnAside();
        TurnAside(const TurnAside&) = delete;
        TurnAside& operator=(const TurnAside&) = delete;

    private:
        const bool m_aside;
    };
    // Counts `count` steps more for the request the calling thread works for, which may
    // take `limit` in all however many calls it holds; false, with nothing counted, past
    // that. Work for no client counts alone.
    static bool TakeSteps(std::size_t count, std::size_t limit);
    // Whether `mark` is what the request the calling thread works for saw of `thing` when
    // it first asked (the first ask keeps it): what changed since (a hub that left the USB
    // tree) ends the request's work on it. True for work of no client.
    static bool Unchanged(const void* thing, std::uint64_t mark);

    // Counts what jobs hold of their clients (ClientHold).
    static void CountHold(int change) noexcept;
    // Waits until no job holds anything of a client, for `limit` at most; false when some still does.
    static bool WaitUntilNoneHeld(std::chrono::nanoseconds limit);

private:
    // The scope of the request the calling thread works for: an inner scope without a
    // client of its own is part of its outer one's request. Null for work of no client.
    static ClientWork* Request();

    const LeftFlag m_left;
    ClientWork* const m_outer;
    const std::atomic<bool>* const m_outerLeft;
    // The steps the request took so far (TakeSteps); only its own thread counts.
    std::size_t m_steps = 0;
    // What the request first saw of each thing it asked about (Unchanged); few per request.
    std::vector<std::pair<const void*, std::uint64_t>> m_marks;
};

// What a job holds of its client, its session above all: each copy counts until it has
// let go, so that the stop can wait for queued and running jobs to let go.
template <typename Held>
class ClientHold {
public:
    explicit ClientHold(std::shared_ptr<Held> held) noexcept : m_held(std::move(held)) { ClientWork::CountHold(1); }
    ClientHold(const ClientHold& other) noexcept : m_held(other.m_held) { ClientWork::CountHold(1); }
    ClientHold& operator=(const ClientHold&) = delete;
    ~ClientHold() {
        m_held.reset();
        ClientWork::CountHold(-1);
    }

    Held* operator->() const noexcept { return m_held.get(); }
    const std::shared_ptr<Held>& get() const noexcept { return m_held; }

private:
    std::shared_ptr<Held> m_held;
};

}  // namespace qdrm::lib
