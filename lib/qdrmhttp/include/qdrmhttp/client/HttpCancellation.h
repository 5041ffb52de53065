#pragma once
// Ends the requests that carry it, from any thread: a request under way stops at once
// and fails, a later one fails before it starts. For a program that stops while a peer
// holds its requests unanswered.
#include <mutex>
#include <set>

namespace boost::asio {
class io_context;
}

namespace qdrm::http {

class HttpCancellation {
public:
    void Cancel();
    bool Cancelled() const;

    // The event loop of a request under way (HttpRequest's); Attach is false once cancelled.
    bool Attach(boost::asio::io_context& loop);
    void Detach(boost::asio::io_context& loop);

private:
    mutable std::mutex m_mutex;
    bool m_cancelled = false;
    std::set<boost::asio::io_context*> m_loops;
};

}  // namespace qdrm::http
