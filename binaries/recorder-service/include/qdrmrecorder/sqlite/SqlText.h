#pragma once
// Statement texts made only of literals written in the program: no text from outside can
// become SQL. Values always travel as bound parameters.
#include <string>

namespace qdrm::sqlite3pp {

// One literal piece of a statement. The constructor runs at compile time, so only a
// string literal (or another constant) compiles.
class SqlText {
public:
    consteval SqlText(const char* literal) : m_text(literal) {}

    const char* c_str() const noexcept { return m_text; }

private:
    const char* m_text;
};

// A statement put together from literal pieces, such as a query with optional clauses.
class SqlBuilder {
public:
    SqlBuilder() = default;
    SqlBuilder(SqlText first) : m_text(first.c_str()) {}

    SqlBuilder& operator+=(SqlText piece) {
        m_text += piece.c_str();
        return *this;
    }
    // Another statement's pieces, literals too.
    SqlBuilder& operator+=(const SqlBuilder& pieces) {
        m_text += pieces.m_text;
        return *this;
    }
    const std::string& str() const noexcept { return m_text; }

private:
    std::string m_text;
};

}  // namespace qdrm::sqlite3pp
