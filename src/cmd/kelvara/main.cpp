#include <cstdio>
#include <string_view>

#include "build_info.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("kelvara %s\n", kelvara::buildinfo::kVersion);
    return 0;
  }
  std::fprintf(stderr, "usage: kelvara --version\n");
  return 2;
}
