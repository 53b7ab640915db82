// main.cpp: the process entry: build the runtime, run the asynchronous main, report its outcome.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "cli/run.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"

namespace {

// An exception nobody handled, on any thread, is a broken invariant.
[[noreturn]] void on_terminate() {
  std::string what = "terminate called";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
      what = "unknown exception";
    }
  }
  marlith::platform::panic(what);
}

}  // namespace

int main(int argc, char** argv) {
  std::set_terminate(on_terminate);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  // The server's connections are spread over the lanes. With one lane per
  // processor, each lane held a few connections and slept in its poll after
  // nearly every request; fewer lanes, each kept busier, wake less and spend
  // less CPU per request, while still leaving more lanes than HTTP/2 or the
  // page renders keep busy. Two in five processors measured best for both.
  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  auto runtime = marlith::platform::Runtime::create({.lanes = (2 * processors + 4) / 5});
  if (!runtime) marlith::platform::panic(runtime.error().to_string());

  marlith::Result<void> outcome;
  try {
    outcome = (*runtime)->block_on(marlith::run_cli(std::move(args)));
  } catch (const std::exception& e) {
    marlith::platform::panic(e.what());
  }
  (*runtime)->shutdown();

  int status = 0;
  if (!outcome) {
    std::fflush(stdout);
    std::string report = outcome.error().report();
    std::fwrite(report.data(), 1, report.size(), stderr);
    status = 1;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}
