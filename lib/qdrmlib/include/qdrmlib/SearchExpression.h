#pragma once
// A client's regular expression for searching names: ECMAScript grammar, letter case
// ignored, found anywhere in a text. Its length is capped, the engine (Regex.h) gives
// up on runaway patterns, and one search's matching has a time budget, so that
// no client's pattern can hold a lock or a server thread for long. Match outside any
// lock, on copies of the texts.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "qdrmlib/Regex.h"

namespace qdrm::lib {

class SearchExpression {
public:
    static constexpr std::size_t kMaxLength = 256;
    // All matching of one compiled expression together.
    static constexpr std::chrono::seconds kBudget{1};

    SearchExpression();
    ~SearchExpression();
    SearchExpression(const SearchExpression&) = delete;
    SearchExpression& operator=(const SearchExpression&) = delete;

    // False with the reason in `error` for a pattern longer than kMaxLength or one that
    // does not compile. The budget starts here.
    bool Compile(std::string_view pattern, std::string& error);
    // Whether the expression occurs in `text`. Throws std::runtime_error when the
    // match grows too costly, or when the budget is spent (kBudgetSpent).
    bool Matches(std::string_view text) const;

    static constexpr const char* kBudgetSpent = "The regular expression took too long to search";

private:
    Regex m_regex;
    std::chrono::steady_clock::time_point m_deadline{};
};

}  // namespace qdrm::lib
