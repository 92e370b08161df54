/*
 * Hands the argument list, program name included, to MainExit and returns its status.
 */
#include <string>
#include <vector>

#include "cmd/kelvara/main_exit.h"

int main(int argc, char** argv) {
  return kelvara::cmd::MainExit(std::vector<std::string>(argv, argv + argc));
}
