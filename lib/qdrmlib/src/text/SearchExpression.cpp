/*
 * Searches texts for a pattern, ignoring case, under a length limit and a time budget. A
 * successful Compile starts the budget, and all later calls of Matches draw on it together.
 */
#include "qdrmlib/SearchExpression.h"

#include <stdexcept>

namespace qdrm::lib {

SearchExpression::SearchExpression() = default;
SearchExpression::~SearchExpression() = default;

bool SearchExpression::Compile(std::string_view pattern, std::string& error) {
    m_regex = Regex();
    if (pattern.size() > kMaxLength) {
        error = "The regular expression is longer than " + std::to_string(kMaxLength) + " characters";
        return false;
    }
    if (!m_regex.Compile(pattern, Regex::kIgnoreCase | Regex::kNoGroups, error)) return false;
    m_deadline = std::chrono::steady_clock::now() + kBudget;
    return true;
}

bool SearchExpression::Matches(std::string_view text) const {
    if (!m_regex.IsCompiled()) return false;
    // Looked at only before a search starts, so a search under way is not cut short by it.
    if (std::chrono::steady_clock::now() > m_deadline) throw std::runtime_error(kBudgetSpent);
    // A pattern whose search grows too costly throws a std::runtime_error.
    return m_regex.Search(text);
}

}  // namespace qdrm::lib
