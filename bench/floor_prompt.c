/* The floor for start-up: the least a terminal program can do before the user
   can type, namely print a prompt and read a line. */
#include <stdio.h>
#include <unistd.h>

int main(void) {
  static const char prompt[] = "> ";
  if (write(1, prompt, sizeof prompt - 1) < 0) return 1;
  char line[4096];
  return fgets(line, sizeof line, stdin) == NULL;
}
