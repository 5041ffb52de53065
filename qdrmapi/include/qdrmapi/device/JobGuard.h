#pragma once
// Lets the timer and pool jobs of an object run only while the object lives. A job
// wrapped here shares the guard's token; Close, called before the object goes, waits
// for a job that is running and turns every later one into nothing.
#include <functional>
#include <memory>
#include <shared_mutex>
#include <utility>

namespace qdrm::api {

class JobGuard {
public:
    JobGuard() = default;
    ~JobGuard() { Close(); }
    JobGuard(const JobGuard&) = delete;
    JobGuard& operator=(const JobGuard&) = delete;

    // `function` as a job that runs only while the guard is open. A wrapped job must
    // not close its own guard.
    std::function<void()> Wrap(std::function<void()> function) const {
        return [token = m_token, function = std::move(function)] {
            std::shared_lock lock(token->m_mutex);
            if (token->m_open) function();
        };
    }

    void Close() {
        std::unique_lock lock(m_token->m_mutex);
        m_token->m_open = false;
    }

private:
    struct Token {
        std::shared_mutex m_mutex;
        bool m_open = true;
    };
    std::shared_ptr<Token> m_token = std::make_shared<Token>();
};

}  // namespace qdrm::api
