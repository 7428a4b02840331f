/* A consumer of the installed library: frames its input with a 3-pixel border. */
#include <stdio.h>
#include <rimora.h>

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  if (!rimora_solid(argv[1], argv[2], 3, 0, 128, 255)) {
    fprintf(stderr, "consumer: %s\n", rimora_last_error());
    return 1;
  }
  return 0;
}
