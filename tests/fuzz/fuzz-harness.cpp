#include "fuzz-harness.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "fake-ports.h"

namespace fuzz {

void fail(const char* what) {
  std::fprintf(stderr, "fuzz target: %s\n", what);
  std::abort();
}

void run_with_fresh_firmware(const std::function<void(fake::Firmware&)>& body) {
  fake::HaltTrap processor_halt;  // the kernel image's halt throws instead of trapping
  auto firmware = std::make_unique<fake::Firmware>();
  bool halted = false;
  try {
    body(*firmware);
  } catch (const fake::halted&) {
    halted = true;
  } catch (const fake::processor_halted&) {
    halted = true;
  }
  const std::vector<std::string> problems = firmware->ledger_report(/*include_leaks=*/!halted);
  if (!problems.empty()) {
    for (const std::string& problem : problems) std::fprintf(stderr, "fake firmware: %s\n", problem.c_str());
    fail(halted ? "the firmware ledger shows misuse before a halt" : "the firmware ledger is not empty");
  }
  // After a halt the fake's pool still holds what the stopped code had.
  firmware->allow_leaks();
}

}  // namespace fuzz
