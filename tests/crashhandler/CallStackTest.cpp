#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "qdrmlib/CallStack.h"

using namespace qdrm::lib;

// Exported and never inlined, so that every frame is its own and dladdr finds it.
extern "C" __attribute__((noinline)) int CallstackTestRecurse(int depth, Callstack* stack, std::uint64_t skip) {
    if (depth == 0) {
        stack->CaptureBacktrace(skip);
        return 0;
    }
    // The volatile read after the call keeps the compiler from making a loop of it.
    volatile int keep = 1;
    return CallstackTestRecurse(depth - 1, stack, skip) + keep;
}

namespace {

std::size_t Count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

TEST(TrimTemplateFunction, CollapsesArgumentListsAndLosesTextAfterAStrayCloser) {
    const struct {
        std::string_view name, expected;
    } cases[] = {
        {"qdrm::lib::Worker::Run", "qdrm::lib::Worker::Run"},
        {"std::vector<int>::push_back", "std::vector<...>::push_back"},
        {"std::map<int, std::vector<std::string<char>>>::find", "std::map<...>::find"},
        {"f<a>::g<b<c>>", "f<...>::g<...>"},
        // The arrow operator's ">" drives the depth below zero; text is dropped until
        // a later "<" brings it back.
        {"Ptr::operator->", "Ptr::operator-"},
        {"Ptr::operator->::x<y>z", "Ptr::operator-y"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(TrimTemplateFunction(c.name), c.expected) << c.name;
}

// A function no dynamic symbol names (file-local here; in the service, every function
// outside the system's own namespace) is shown without a name, never with the name of
// the exported function before it.
__attribute__((noinline)) void CaptureInAFileLocalFunction(Callstack* stack) {
    stack->CaptureBacktrace(0);
    asm volatile("" ::: "memory");  // no tail call: this frame stays on the stack
}

TEST(Callstack, AFrameWithoutItsOwnSymbolHasNoName) {
    CallstackFixed<32> stack;
    CaptureInAFileLocalFunction(&stack);
    CallstackResolver resolver(stack);
    boost::container::small_vector<CallStackEntry, 32> entries;
    ASSERT_TRUE(resolver.ResolveCallstackData(entries));
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].m_function.view(), "?");
    EXPECT_EQ(entries[0].m_module.view(), "ut-crashhandler");
}

TEST(Callstack, CaptureKeepsTheInnermostFramesThatFitAndSkipsAsAsked) {
    CallstackFixed<256> deep;
    CallstackTestRecurse(300, &deep, 0);
    ASSERT_EQ(deep.m_count, 256u);
    CallstackResolver deepResolver(deep);
    boost::container::small_vector<CallStackEntry, 32> entries;
    ASSERT_TRUE(deepResolver.ResolveCallstackData(entries));
    ASSERT_EQ(entries.size(), 256u);
    for (const auto& entry : entries) EXPECT_EQ(entry.m_function.view(), "CallstackTestRecurse");
    EXPECT_EQ(entries[0].m_module.view(), "ut-crashhandler");

    CallstackFixed<256> all, skipped, tooMany;
    CallstackTestRecurse(3, &all, 0);
    CallstackTestRecurse(3, &skipped, 2);
    CallstackTestRecurse(3, &tooMany, 100000);
    ASSERT_GT(all.m_count, 6u);
    EXPECT_EQ(skipped.m_count, all.m_count - 2);
    EXPECT_GT(tooMany.m_count, all.m_count) << "a skip beyond the stack keeps every frame, the capture's own too";
    EXPECT_TRUE(all.FixAddress(255, nullptr));
    EXPECT_FALSE(all.FixAddress(256, nullptr));
}

}  // namespace

// Outside the unnamed namespace, so that the test body is an exported symbol.
TEST(CallstackResolver, RendersAFramedBlockThatEndsAtTheTestBody) {
    CallstackFixed<256> stack;
    CallstackTestRecurse(2, &stack, 0);
    CallstackResolver resolver(stack);
    const std::string text(resolver.Get());
    std::string rule;
    for (int i = 0; i < 68; ++i) rule += "─";
    EXPECT_EQ(text.rfind("┌" + rule + "\n│ ", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - rule.size() - 4), "\n└" + rule);
    EXPECT_NE(text.find(" : ut-crashhandler!CallstackTestRecurse + "), std::string::npos) << text;
    EXPECT_EQ(Count(text, "CallstackTestRecurse"), 3u);
    // The test body is the last frame shown; gtest's frames below it are not.
    const std::string lastLine = text.substr(0, text.rfind("\n└"));
    EXPECT_NE(lastLine.substr(lastLine.rfind('\n')).find("_Test::TestBody"), std::string::npos) << text;
    EXPECT_EQ(text.find("testing::"), std::string::npos) << text;

    const std::string limited(CallstackResolver(stack).Get("Title", 1));
    std::string titleRule;
    for (int i = 0; i < 68 - 5; ++i) titleRule += "─";
    EXPECT_EQ(limited.rfind("┌─ Title " + titleRule + "\n│ ", 0), 0u) << limited;
    EXPECT_EQ(Count(limited, "\n│ "), 1u) << limited;
    const std::string longTitle(70, 't');
    EXPECT_EQ(std::string(CallstackResolver(stack).Get(longTitle, 0)), "┌─ " + longTitle + " \n└" + rule);
}

namespace {

TEST(Debugger, OnlyATracedProcessSeesOne) {
    EXPECT_FALSE(qdrm::IsDebuggerPresent());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The test program becomes this child's tracer.
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(2);
        ::_exit(qdrm::IsDebuggerPresent() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
