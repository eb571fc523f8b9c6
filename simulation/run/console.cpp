#include "run/console.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace sitesim {

namespace {

void wait_on_terminal() {
  if (isatty(STDIN_FILENO) == 0) return;
  termios saved{};
  if (tcgetattr(STDIN_FILENO, &saved) != 0) return;
  termios raw = saved;
  // Non-canonical and silent; ISIG stays so Ctrl-C still ends the program.
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // read(2), not getchar: stdio may still hold the line end of the last
  // answer, which would end the wait at once.
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return;
  unsigned char key = 0;
  (void)!read(STDIN_FILENO, &key, 1);
  tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

}  // namespace

void wait_for_key() {
  // The terminal probe sets errno: a failed console write before it keeps its reason.
  const int saved_errno = errno;
  wait_on_terminal();
  errno = saved_errno;
}

}  // namespace sitesim
