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
  // A network client's request ([request] section): the packet's fields and
  // the client's address; the plug-in then runs it instead of a call.
  bool hasRequest = false;
  RequestPacket request{};
  IpAddress client{};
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
