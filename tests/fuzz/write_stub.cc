// Writes the image builder tests' stand-in loader stub (a small flat PE32+ file) to the file
// named by its argument, so that seed images need not carry the real loader's 200 KB.
#include <stdio.h>

#include "pe_stub.h"

int main(int argc, char **argv)
{
  if (argc != 2) {
    fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  std::vector<uint8_t> const stub = pe_stub::make();
  FILE *f = fopen(argv[1], "wb");
  if (!f || fwrite(stub.data(), 1, stub.size(), f) != stub.size() || fclose(f)) {
    perror(argv[1]);
    return 1;
  }
  return 0;
}
