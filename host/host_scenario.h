// Scenario files of kvhost: one scripted call in a small INI-like text
// (described in the README): the plug-in and the call data, profile values
// and SQL rows to set up first, and the caller's side of the line.
#pragma once
#include <string>
#include <vector>

#include "host_dialog.h"
#include "request_packet.h"

struct HostScenario {
  std::string plugin;   // absolute path of the .kvd
  HostCallSetup setup;
  struct ProfileValue {
    std::string section, key, value;
  };
  std::vector<ProfileValue> profile;
  std::vector<std::string> sql;
  // What runs instead of a call, in the order of the file: network clients'
  // requests ([request]) and passes of a queue worker ([pass]).
  struct Step {
    bool pass = false;          // a pass of a queue worker, else a client's request
    int64_t atMs = 0;           // when it starts, from the scenario's start
    RequestPacket request{};    // [request]: the packet's fields
    IpAddress client{};         //            the client's address
    std::string content;        //            the document (bytes of "content = FILE")
    std::string plugin;         // [pass]: the worker plug-in (absolute path)
    uint32_t hostFlags = 0;     //         its HostFlags
  };
  std::vector<Step> steps;
  bool hasRequest() const { return !steps.empty(); }
};

// Reads a scenario from text. baseDir resolves relative file names (the
// plug-in, speech files); programDir is a second place for the plug-in. 1 on
// success; 0 with *error ("line N: what") otherwise.
int HostScenarioParse(const std::string& text, const std::string& baseDir,
                      const std::string& programDir, HostScenario* out, std::string* error);
// Reads a scenario file (relative names resolved beside it).
int HostScenarioLoad(const std::string& path, const std::string& programDir, HostScenario* out,
                     std::string* error);
// Reads a caller's speech file: raw 8 kHz 16-bit PCM, or a WAV file of that
// format. 1 on success.
int HostSpeechLoad(const std::string& path, std::vector<int16_t>* samples, std::string* error);
