#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CapturingAppender.h"
#include "qdrmlib/Callbacks.h"

namespace {

using qdrm::lib::CallbackHandleImpl;
using qdrm::lib::CallbackHandleImplBase;
using qdrm::lib::Callbacks;
using Handle = std::shared_ptr<CallbackHandleImplBase>;

template <typename F>
std::uint64_t IdOf(const Handle& handle) {
    return static_cast<const CallbackHandleImpl<F>&>(*handle).Id();
}

// Signatures used only here, so their id counters start fresh in this program.
struct Tag1 {};
struct Tag2 {};
using SignatureA = std::function<void(Tag1)>;
using SignatureB = std::function<void(Tag2)>;

TEST(Callbacks, IdsArePerSignatureAndStartAtOne) {
    Callbacks<SignatureA> a, b;
    Callbacks<SignatureB> other;
    const Handle h1 = a.Register([](Tag1) {});
    const Handle h2 = b.Register([](Tag1) {});
    const Handle h3 = other.Register([](Tag2) {});
    EXPECT_EQ(IdOf<SignatureA>(h2), IdOf<SignatureA>(h1) + 1);  // another set, same signature: same counter
    static int run = 0;                         // counters are process-wide: only the first run starts at 1
    if (run++ == 0) {
        EXPECT_EQ(IdOf<SignatureA>(h1), 1u);
        EXPECT_EQ(IdOf<SignatureB>(h3), 1u);
    }
}

TEST(Callbacks, NotifiesInRegistrationOrderAndDroppingAHandleUnsubscribes) {
    Callbacks<std::function<void(int)>> set;
    std::vector<std::string> calls;
    Handle a = set.Register([&](int v) { calls.push_back("A" + std::to_string(v)); });
    Handle b = set.Register([&](int v) { calls.push_back("B" + std::to_string(v)); });
    Handle c = set.Register([&](int v) { calls.push_back("C" + std::to_string(v)); });
    EXPECT_EQ(set.Count(), 3u);
    set.Notify(1);
    b.reset();
    set.Notify(2);
    EXPECT_EQ(calls, (std::vector<std::string>{"A1", "B1", "C1", "A2", "C2"}));
    EXPECT_EQ(set.Count(), 2u);

    // A copy keeps the subscription alive until the last one goes.
    Handle copy = a;
    a.reset();
    calls.clear();
    set.Notify(3);
    EXPECT_EQ(calls, (std::vector<std::string>{"A3", "C3"}));
}

TEST(Callbacks, EmptySetAndHandlesThatOutliveTheSet) {
    Handle survivor;
    {
        Callbacks<std::function<void()>> set;
        set.Notify();  // nobody: nothing happens
        survivor = set.Register([] {});
        Handle other = set.Register([] {});
        set.UnregisterAll();
        EXPECT_EQ(set.Count(), 0u);
        int calls = 0;
        Handle late = set.Register([&] { ++calls; });
        set.Notify();
        EXPECT_EQ(calls, 1);
    }
    // The set is gone; dropping a detached handle must not touch it (ASan would see it).
    survivor.reset();
}

TEST(Callbacks, AThrowingCallbackStopsTheRoundAndTheSetStaysUsable) {
    Callbacks<std::function<void()>> set;
    std::vector<int> calls;
    Handle one = set.Register([&] { calls.push_back(1); });
    Handle two = set.Register([&] {
        calls.push_back(2);
        throw std::runtime_error("second");
    });
    Handle three = set.Register([&] { calls.push_back(3); });
    EXPECT_THROW(set.Notify(), std::runtime_error);
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
    two.reset();  // unregisters on this thread: the lock was released
    calls.clear();
    set.Notify();
    EXPECT_EQ(calls, (std::vector<int>{1, 3}));

    Handle empty = set.Register(std::function<void()>());
    EXPECT_THROW(set.Notify(), std::bad_function_call);
}

TEST(Callbacks, ByValueArgumentsAreCopiedForEachCallback) {
    Callbacks<std::function<void(std::string)>> set;
    std::vector<std::string> seen;
    Handle a = set.Register([&](std::string text) {
        text += " changed";
        seen.push_back(text);
    });
    Handle b = set.Register([&](std::string text) { seen.push_back(text); });
    set.Notify(std::string("hub"));
    EXPECT_EQ(seen, (std::vector<std::string>{"hub changed", "hub"}));
}

TEST(Callbacks, RegisterWaitsForARunningNotify) {
    Callbacks<std::function<void()>> set;
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> lateCalls{0};
    Handle slow = set.Register([&] {
        entered.set_value();
        released.wait();
    });
    std::thread notifier([&] { set.Notify(); });
    entered.get_future().wait();

    std::atomic<bool> registered{false};
    Handle late;
    std::thread registrar([&] {
        late = set.Register([&] { ++lateCalls; });
        registered = true;
    });
    // The registrar is blocked on the set's lock while the callback runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(registered.load());
    release.set_value();
    notifier.join();
    registrar.join();
    EXPECT_TRUE(registered.load());
    EXPECT_EQ(lateCalls.load(), 0);  // not called by the round it waited for
}

// Dropping a handle inside a callback of the same set would block on the set's own
// lock; the removal is deferred to the end of the round instead, and logged.
TEST(Callbacks, UnsubscribingInsideACallbackDoesNotDeadlock) {
    auto& log = qdrm::test::CapturingAppender::Instance();
    log.Clear();
    Callbacks<std::function<void()>> set;
    std::vector<std::string> calls;
    Handle self, later;
    self = set.Register([&] {
        calls.push_back("self");
        self.reset();   // drops its own subscription while running
        later.reset();  // and a later one, which must then not run
    });
    later = set.Register([&] { calls.push_back("later"); });
    Handle stays = set.Register([&] { calls.push_back("stays"); });

    auto done = std::async(std::launch::async, [&] { set.Notify(); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "Notify deadlocked";
    done.get();
    EXPECT_EQ(calls, (std::vector<std::string>{"self", "stays"}));
    EXPECT_EQ(set.Count(), 1u);
    EXPECT_EQ(log.Matching("Callbacks running during Callbacks::Unregister on same thread").size(), 2u);

    calls.clear();
    set.Notify();
    EXPECT_EQ(calls, (std::vector<std::string>{"stays"}));
}

TEST(Callbacks, UnregisterAllInsideACallbackIsDeferred) {
    Callbacks<std::function<void()>> set;
    int calls = 0;
    Handle first = set.Register([&] {
        ++calls;
        set.UnregisterAll();
    });
    Handle second = set.Register([&] { ++calls; });
    auto done = std::async(std::launch::async, [&] { set.Notify(); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "Notify deadlocked";
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(set.Count(), 0u);
    first.reset();  // detached: touches nothing
    set.Notify();
    EXPECT_EQ(calls, 1);
}

// Runs `work` on a thread of its own; false when it has not ended within the limit. A
// thread that never ends is left behind, so the caller must then leak what it uses.
bool EndsWithin(std::function<void()> work, std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    std::thread([work = std::move(work), done] {
        work();
        done->set_value();
    }).detach();
    return ended.wait_for(limit) == std::future_status::ready;
}

// A stored callable may own the last reference to another handle of its own set. Erasing
// its entry then drops that handle, which unsubscribes from the same set: that must not
// happen while the set's lock is held.
TEST(Callbacks, AnErasedCallbackMayOwnTheLastHandleOfAnotherSubscription) {
    struct Fixture {
        Callbacks<std::function<void()>> set;
        Handle outer;
        int calls = 0;
    };
    for (const bool insideNotify : {false, true}) {
        auto fixture = std::make_unique<Fixture>();
        Fixture& f = *fixture;
        Handle inner = f.set.Register([&f] { ++f.calls; });
        f.outer = f.set.Register([&f, keep = inner] {
            static_cast<void>(keep);
            f.outer.reset();
        });
        inner.reset();  // the outer callable now holds the inner subscription alone
        ASSERT_EQ(f.set.Count(), 2u);

        const bool ended = EndsWithin([&f, insideNotify] {
            if (insideNotify)
                f.set.Notify();  // the outer callback drops its own handle; erased at the end of the round
            else
                f.outer.reset();
        });
        if (!ended) {
            fixture.release();  // deadlocked on its own lock: left as it is
            FAIL() << (insideNotify ? "Notify" : "dropping the handle") << " deadlocked";
        }
        EXPECT_EQ(f.set.Count(), 0u) << "both subscriptions are gone";
        f.calls = 0;
        f.set.Notify();
        EXPECT_EQ(f.calls, 0);
    }
}

// Publishers notify while subscribers come and go on other threads (run under TSan):
// callbacks never overlap, a subscriber's own Notify reaches it, and once its handle is
// dropped its callback is not running and never runs again.
TEST(Callbacks, ConcurrentNotifyAndSubscriptions) {
    struct Probe {
        std::atomic<int> calls{0};
        std::atomic<bool> running{false};
    };
    struct Dropped {
        std::shared_ptr<Probe> probe;
        int calls;
    };
    Callbacks<std::function<void(int)>> set;
    std::atomic<bool> inside{false};
    std::atomic<int> overlaps{0};
    std::atomic<bool> stop{false};
    std::mutex droppedMutex;
    std::vector<Dropped> dropped;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            while (!stop) set.Notify(1);
        });
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                auto probe = std::make_shared<Probe>();
                Handle h = set.Register([&, probe](int) {
                    probe->running = true;
                    if (inside.exchange(true)) ++overlaps;
                    ++probe->calls;
                    inside = false;
                    probe->running = false;
                });
                if (set.Count() > 100) ADD_FAILURE();
                if (i % 3 == 0) {
                    set.Notify(0);
                    EXPECT_GE(probe->calls.load(), 1) << "its own Notify reaches a live subscriber";
                }
                h.reset();
                EXPECT_FALSE(probe->running.load()) << "running after its handle was dropped";
                std::lock_guard lock(droppedMutex);
                dropped.push_back({probe, probe->calls.load()});
            }
        });
    for (std::size_t t = 2; t < threads.size(); ++t) threads[t].join();
    stop = true;
    threads[0].join();
    threads[1].join();
    EXPECT_EQ(set.Count(), 0u);
    EXPECT_EQ(overlaps.load(), 0);
    ASSERT_EQ(dropped.size(), 900u);
    for (const Dropped& d : dropped) EXPECT_EQ(d.probe->calls.load(), d.calls) << "called after its handle was dropped";
}

}  // namespace
