#pragma once
// The strand a server connection runs on. Asio and Beast copy a connection's executor
// dozens of times per request, most copies asking it to count as outstanding work; on the
// loop's own executor every such copy adds to and takes from one counter of the loop,
// which all network threads write, and that one shared line was the largest cost of
// answering a request outside the kernel. Here the strand sits on a copy of the loop's
// executor that ignores the wish: the loop still counts every pending operation and
// every queued handler itself, which is what keeps its threads running, and the service
// keeps the loop alive with a work guard of its own until it stops.
#include <type_traits>
#include <utility>

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution/prefer_only.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>

namespace qdrm::http {

template <class Inner>
class UncountedExecutor {
    using Tracked = boost::asio::execution::outstanding_work_t::tracked_t;
    // The wish to count as work, alone or as a type-erased executor passes it on.
    template <class Property>
    static constexpr bool kCounts = std::is_same_v<std::decay_t<Property>, Tracked> ||
                                    std::is_same_v<std::decay_t<Property>, boost::asio::execution::prefer_only<Tracked>>;

public:
    explicit UncountedExecutor(const Inner& inner) noexcept : m_inner(inner) {}

    template <class Function>
    void execute(Function&& function) const {
        m_inner.execute(std::forward<Function>(function));
    }

    template <class Property>
    auto query(const Property& property) const
        noexcept(noexcept(boost::asio::query(std::declval<const Inner&>(), property)))
            -> decltype(boost::asio::query(std::declval<const Inner&>(), property)) {
        return boost::asio::query(m_inner, property);
    }

    template <class Property, class = std::enable_if_t<!kCounts<Property>>>
    auto require(const Property& property) const
        -> UncountedExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), property))>> {
        return UncountedExecutor<std::decay_t<decltype(boost::asio::require(m_inner, property))>>(
            boost::asio::require(m_inner, property));
    }

    template <class Property, class = std::enable_if_t<!kCounts<Property>>>
    auto prefer(const Property& property) const
        -> UncountedExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), property))>> {
        return UncountedExecutor<std::decay_t<decltype(boost::asio::prefer(m_inner, property))>>(
            boost::asio::prefer(m_inner, property));
    }

    // Counting as work is a preference: declined.
    template <class Property, class = std::enable_if_t<kCounts<Property>>, class = void>
    UncountedExecutor prefer(const Property&) const noexcept {
        return *this;
    }

    friend bool operator==(const UncountedExecutor& a, const UncountedExecutor& b) noexcept {
        return a.m_inner == b.m_inner;
    }
    friend bool operator!=(const UncountedExecutor& a, const UncountedExecutor& b) noexcept { return !(a == b); }

private:
    Inner m_inner;
};

using ConnectionStrand = boost::asio::strand<UncountedExecutor<boost::asio::io_context::executor_type>>;

inline ConnectionStrand MakeConnectionStrand(boost::asio::io_context& loop) {
    return ConnectionStrand(UncountedExecutor<boost::asio::io_context::executor_type>(loop.get_executor()));
}

}  // namespace qdrm::http
