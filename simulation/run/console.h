// Console questions and the closing key wait.
// Answers are read with C's "%d" and "%f" conversions straight from stdin: a
// read takes only what its conversion accepts, leaves the rest for the next
// read, and leaves its target untouched when nothing converts.
#pragma once

#include <cstdio>

namespace sitesim {

// Prints a prompt (no line end of its own) and makes sure it is shown
// before the program blocks on the answer.
inline void show_prompt(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

inline void read_answer(int& target) { (void)std::scanf("%d", &target); }
inline void read_answer(float& target) { (void)std::scanf("%f", &target); }

// Converts an answer given as text with the same conversion a typed answer
// gets; false when nothing converts (the target is then unchanged).
inline bool convert_answer(const char* text, int& target) {
  return std::sscanf(text, "%d", &target) == 1;
}
inline bool convert_answer(const char* text, float& target) {
  return std::sscanf(text, "%f", &target) == 1;
}

// On a terminal: waits for one key press, without echo and without Enter.
// Without a terminal on stdin (a pipe, a file, closed) it returns at once.
void wait_for_key();

}  // namespace sitesim
