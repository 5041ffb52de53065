#pragma once
// The text of what a call throws, or "<no failure>".
#include <exception>
#include <string>

namespace qdrm::test {

template <typename Call>
std::string FailureOf(Call call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no failure>";
}

}  // namespace qdrm::test
