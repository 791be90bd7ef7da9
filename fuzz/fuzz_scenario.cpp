// Scenario texts of kvhost (an INI-like file: call data, profile values, SQL
// lines, the caller's line, network requests, queue passes and a received
// fax): any text is read to its end or refused with "line N: what", and a
// file it names is read from beside the seeds only when the text says so.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "host_scenario.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::RunFolder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  HostScenario scenario;
  std::string error;
  if (HostScenarioParse(text, KOVA_FUZZ_SEED_DIR "/scenario", "", &scenario, &error)) {
    if (scenario.plugin.empty() || !error.empty()) abort();
    for (const HostScenario::Step& step : scenario.steps)
      if (step.pass && step.plugin.empty()) abort();
  } else if (error.compare(0, 5, "line ") != 0) {
    abort();
  }
  return 0;
}
