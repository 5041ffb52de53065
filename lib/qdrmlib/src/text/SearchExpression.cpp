#include "qdrmlib/SearchExpression.h"

#include <boost/regex.hpp>
#include <stdexcept>

namespace qdrm::lib {

struct SearchExpression::Compiled {
    boost::regex m_regex;
};

SearchExpression::SearchExpression() = default;
SearchExpression::~SearchExpression() = default;

bool SearchExpression::Compile(std::string_view pattern, std::string& error) {
    m_compiled.reset();
    if (pattern.size() > kMaxLength) {
        error = "The regular expression is longer than " + std::to_string(kMaxLength) + " characters";
        return false;
    }
    try {
        m_compiled = std::make_unique<Compiled>(Compiled{boost::regex(
            pattern.begin(), pattern.end(),
            boost::regex::ECMAScript | boost::regex::icase | boost::regex::nosubs | boost::regex::optimize |
                boost::regex::collate)});
    } catch (const boost::regex_error& e) {
        error = e.what();
        return false;
    }
    m_deadline = std::chrono::steady_clock::now() + kBudget;
    return true;
}

bool SearchExpression::Matches(std::string_view text) const {
    if (!m_compiled) return false;
    if (std::chrono::steady_clock::now() > m_deadline) throw std::runtime_error(kBudgetSpent);
    // A pattern whose search grows too costly throws boost::regex_error, a runtime_error.
    return boost::regex_search(text.begin(), text.end(), m_compiled->m_regex);
}

}  // namespace qdrm::lib
