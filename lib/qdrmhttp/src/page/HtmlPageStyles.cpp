/*
 * Holds the pages' whole style sheet as one literal in the program. The raw string's `css`
 * delimiter lets quotes and parentheses such as those of `rgba(...)` stand unescaped. The rules
 * rest on the markup's order: `~` matches later siblings only, so `.underline` must follow its
 * input or textarea and `.checkbox-custom` its check box, under the same parent. The box itself is
 * hidden by zero size and opacity, and the drawn square shows its state. Underlines stay centred
 * because `left` and `width` change over the same 0.3s: halfway they stand at 25% and 50%, at the
 * end at 0 and 100%.
 */
#include "qdrmhttp/page/HtmlPageStyles.h"

namespace qdrm::http {

namespace {

// White text on a dark blue page with a mid-blue card, yellow buttons and orange links
// whose underline grows from the centre; inputs underline while focused and check
// boxes are drawn as white squares that fill blue with a check mark.
constexpr std::string_view kStyles = R"css(body {
  font-family: 'Roboto', sans-serif;
  display: flex;
  justify-content: center;
  align-items: flex-start;
  text-align: center;
  height: 100vh;
  background-color: #252b67;
  margin: 0;
  color: #fff;
  user-select: none;
}
.api-version {
  font-size: 1rem;
  color: #ccc;
  margin-top: -1.5rem;
  margin-bottom: 1rem;
}
.content {
  text-align: -webkit-center;
  width: 37rem;
  max-width: 80%;
}
.logo {
  max-width: 600px;
  min-width: 60%;
  margin-bottom: -40px;
}
.container {
  background-color: #005aab;
  padding: 2rem;
  box-shadow: 0 4px 8px rgba(0, 0, 0, 0.1);
  border-radius: 8px;
  text-align: left;
  user-select: none;
  margin-bottom: 2rem;
}
form {
  margin-block-end: 0;
}
.input-field {
  margin-bottom: 1.5rem;
  width: 100%;
  position: relative;
}
.input-field textarea {
  width: 100%;
  height: 7%;
  min-height: 88px;
  padding: 0.75rem;
  border: 1px solid #ccc;
  border-radius: 4px;
  font-size: 12px;
  outline: none;
  transition: border-color 0.3s;
  resize: vertical;
}
.input-field label {
  display: block;
  margin-bottom: 0.5rem;
  font-size: 1.2rem;
  color: #fff;
}
.input-field input {
  width: 100%;
  padding: 0.75rem;
  border: 1px solid #ccc;
  border-radius: 4px;
  font-size: 1rem;
  outline: none;
  transition: border-color 0.3s;
}
.input-field input:focus,
.input-field textarea:focus {
  border-color: #6200ea;
}
.input-field .underline {
  content: '';
  position: absolute;
  left: 50%;
  bottom: 0;
  width: 0;
  height: 3px;
  background-color: #252b67;
  pointer-events: none;
  transition: width 0.3s, left 0.3s;
  z-index: 0;
}
.input-field input:focus ~ .underline,
.input-field textarea:focus ~ .underline {
  width: 100%;
  left: 0;
}
.input-field input:not(:focus) ~ .underline,
.input-field textarea:not(:focus) ~ .underline {
  width: 0;
  left: 50%;
}
.input-field-help {
  font-size: 0.7rem;
  color: #ccc;
  margin-top: -0.4rem;
  margin-bottom: 0.4rem;
}
.checkbox-help-margin {
  margin-top: -1.2rem;
  margin-bottom: 1.5rem;
}
.checkbox-field {
  display: flex;
  align-items: center;
  justify-content: left;
  margin-bottom: 1.5rem;
  position: relative;
}
.checkbox-field input {
  position: absolute;
  opacity: 0;
  cursor: pointer;
  height: 0;
  width: 0;
}
.checkbox-field label {
  display: flex;
  align-items: center;
  cursor: pointer;
  font-size: 1.2rem;
  color: #fff;
}
.checkbox-custom {
  width: 18px;
  height: 18px;
  background-color: #fff;
  border: 2px solid #1e88e5;
  border-radius: 2px;
  transition: background-color 0.3s, border-color 0.3s;
  display: flex;
  align-items: center;
  justify-content: center;
  margin-right: 0.5rem;
}
.checkbox-field input:checked ~ .checkbox-custom {
  background-color: #1e88e5;
  border-color: #1e88e5;
}
.checkbox-field input:checked ~ .checkbox-custom::after {
  content: '✔';
  color: #fff;
  font-size: 1rem;
  display: block;
  width: 0.7rem;
  height: 1.4rem;
}
.submit-btn {
  background-color: #ffd51c;
  color: #000;
  padding: 0.75rem;
  border: none;
  border-radius: 4px;
  width: 100%;
  font-size: 1.2rem;
  cursor: pointer;
  transition: background-color 0.3s;
}
.submit-btn:hover {
  background-color: #ffe52c;
}
a {
  position: relative;
  color: #fda409;
  text-decoration: none;
  padding-bottom: 2px;
}
a::after {
  content: '';
  position: absolute;
  left: 50%;
  bottom: 0;
  width: 0;
  height: 2px;
  background-color: #ffd51c;
  transition: width 0.3s, left 0.3s;
  pointer-events: none;
}
a:hover::after {
  width: 100%;
  left: 0;
}
a:not(:hover)::after {
  width: 0;
  left: 50%;
}
)css";

}  // namespace

// The view points at the constant itself: nothing is copied, it stays valid for the life of the
// program, and threads may read it at once without a lock. The text is bare CSS that starts at
// `body {` and ends with a line break, with no style element around it, so the caller puts it in
// one or serves it as a style sheet. The check mark is its one character outside ASCII, so what
// carries the text must declare the encoding the program was compiled with, or the mark shows as
// other characters.
std::string_view GetHtmlPageStyles() { return kStyles; }

}  // namespace qdrm::http
