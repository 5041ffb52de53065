#pragma once
// What deciding where a request is answered took for its answer (the service's hubs that
// the request names, found once and kept): the session keeps it from that decision until
// the answer is sent, and names it to the thread that builds the answer, so that the look
// that decided is the one the answer uses, and nothing it took is let go in between.
#include <memory>

namespace qdrm::http {

class AnswerHold {
public:
    AnswerHold() = default;
    virtual ~AnswerHold() = default;
    AnswerHold(const AnswerHold&) = delete;
    AnswerHold& operator=(const AnswerHold&) = delete;

    // The hold of the answer the calling thread builds; null when it builds none, or the
    // answer has none.
    static AnswerHold* Current() noexcept;

    // Names `hold` (null for none) the calling thread's for the life of the scope.
    class Building {
    public:
        explicit Building(AnswerHold* hold) noexcept;
        ~Building();
        Building(const Building&) = delete;
        Building& operator=(const Building&) = delete;

    private:
        AnswerHold* const m_outer;
    };
};

}  // namespace qdrm::http
