#pragma once
// Marks the calling thread as inside a serial link's callback to a local hub for the
// life of the scope: the serial worker thread, which alone delivers the hub's replies.
namespace qdrm::api::detail {

class LinkCallbackScope {
public:
    LinkCallbackScope() noexcept { ++m_depth; }
    ~LinkCallbackScope() { --m_depth; }
    LinkCallbackScope(const LinkCallbackScope&) = delete;
    LinkCallbackScope& operator=(const LinkCallbackScope&) = delete;

    static bool Inside() noexcept { return m_depth > 0; }

private:
    static inline thread_local int m_depth = 0;
};

}  // namespace qdrm::api::detail
