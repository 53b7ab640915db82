// fake_gcs.cpp: the loopback GCS stand-in of the unit tests as a process for
// the end-to-end tests: makes the buckets named on the command line, prints
// its URL on one line, and serves until standard input closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "storage/gcs_fake.hpp"

int main(int argc, char** argv) {
  marlith::storage::gcs_fake::FakeGcs fake;
  for (int i = 1; i < argc; ++i) fake.add_bucket(argv[i]);
  std::printf("%s\n", fake.url().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
