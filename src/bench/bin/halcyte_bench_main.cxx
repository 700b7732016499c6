#include "bench/cli.hpp"

int main(int argc, char **argv) {
  halcyte::build_cli(argc, argv);
  return 0;
}
