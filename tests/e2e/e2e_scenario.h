// Scenario runs through kvhost for the end-to-end tests: a scenario file of
// tests/e2e/<area>/, changed section by section where a case needs it, run
// in a product folder of its own; the transcript, the host's output (its log
// lines) and the database rows it left behind.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "run_command.h"
#include "scratch_dir.h"

namespace e2e {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

inline const fs::path kScenarioRoot = fs::path(__FILE__).parent_path();

// Output of a shell command line; *status gets its exit code (testkit's).
inline std::string Shell(const std::string& command, int* status = nullptr) {
  return testkit::RunCommand(command, status);
}
using testkit::SplitLines;
inline std::string Quote(const std::string& text) { return testkit::ShellQuote(text); }
inline std::string ReadText(const fs::path& path) { return testkit::ReadText(path.string()); }

// A change to one section of a scenario: its lines added at its end, or put
// in place of the section's own (replace). A section the file lacks is added;
// replacing a section by no lines removes it, header and all (an empty
// [request] is still a request).
struct Edit {
  std::string section;  // "sql", "line", "request", ...
  std::string lines;    // one item a line
  bool replace = false;
};

// The scenario text with the edits made.
inline std::string EditScenario(const std::string& text, const std::vector<Edit>& edits) {
  struct Section {
    std::string name;
    std::string body;
    bool removed = false;
  };
  std::vector<Section> sections{{"", "", false}};
  for (const std::string& line : SplitLines(text)) {
    if (line.size() > 2 && line.front() == '[' && line.back() == ']')
      sections.push_back({line.substr(1, line.size() - 2), "", false});
    else
      sections.back().body += line + "\n";
  }
  for (const Edit& e : edits) {
    Section* s = nullptr;
    for (Section& candidate : sections)
      if (candidate.name == e.section) s = &candidate;
    if (!s) s = &sections.emplace_back(Section{e.section, "", false});
    if (e.replace) s->body.clear();
    s->removed = e.replace && e.lines.empty();
    if (!s->removed) s->body += e.lines + "\n";
  }
  std::string out;
  for (const Section& s : sections)
    if (!s.removed) out += (s.name.empty() ? "" : "[" + s.name + "]\n") + s.body;
  return out;
}

// One scenario run and what it left behind.
struct ScenarioRun {
  fs::path folder;   // KOVA_COMMON_APPDATA of the run
  fs::path product;  // its product folder
  Lines transcript;
  std::string hostOutput;  // kvhost's standard output and error: its log lines

  // Rows of a query on the run's database, columns joined by "|"; texts
  // stored as ISO-8859-1 come back as UTF-8.
  // A NULL shows as the text null.
  Lines Rows(const std::string& sql, const std::string& null = "") const {
    const std::string script =
        "import sqlite3, sys\n"
        "con = sqlite3.connect(sys.argv[1])\n"
        "con.text_factory = lambda b: b.decode('latin-1')\n"
        "for row in con.execute(sys.argv[2]):\n"
        "    print('|'.join(sys.argv[3] if v is None else str(v) for v in row))\n";
    return SplitLines(Shell("python3 -c " + Quote(script) + " " + Quote((product / "kova.db").string()) +
                            " " + Quote(sql) + " " + Quote(null)));
  }
  // Index of the first transcript line at or after `from` that holds text; -1 when none.
  int Find(const std::string& text, int from = 0) const {
    for (int i = from; i < static_cast<int>(transcript.size()); ++i)
      if (transcript[i].find(text) != std::string::npos) return i;
    return -1;
  }
  int Count(const std::string& text) const {
    int n = 0;
    for (const auto& line : transcript) n += line.find(text) != std::string::npos;
    return n;
  }
  bool Logged(const std::string& text) const { return hostOutput.find(text) != std::string::npos; }
  // The lines hold the texts in this order (each after the one before).
  ::testing::AssertionResult InOrder(const Lines& texts) const {
    int at = 0;
    for (const std::string& text : texts) {
      const int found = Find(text, at);
      if (found < 0)
        return ::testing::AssertionFailure() << "missing after line " << at << ": " << text << "\n" << Dump();
      at = found + 1;
    }
    return ::testing::AssertionSuccess();
  }
  std::string Dump() const {
    std::string all;
    for (const auto& line : transcript) all += line + "\n";
    return all + hostOutput;
  }
};

// A run with a new scratch folder of its own (the host's KOVA_COMMON_APPDATA);
// its product folder is not made yet.
inline ScenarioRun NewRun(const std::string& label) {
  ScenarioRun run;
  run.folder = testkit::ScratchDir(label);
  run.product = run.folder / "KOVATEL";
  return run;
}

// Runs kvhost on the scenario text, saved as <name>.scn in the run's folder,
// with env (extra "NAME=value" words, quoted) before the command; keeps the
// transcript and the host's output in run.
inline void RunHost(ScenarioRun& run, const std::string& name, const std::string& scenario,
                    const std::string& env = "") {
  const fs::path copy = run.folder / (name + ".scn");
  std::ofstream(copy) << scenario;
  const fs::path transcript = run.folder / "transcript.txt";
  run.hostOutput = Shell("KOVA_COMMON_APPDATA=" + Quote(run.folder.string()) + " " + env +
                         (env.empty() ? "" : " ") + Quote(std::string(KOVA_BIN_DIR) + "/kvhost") + " run " +
                         Quote(copy.string()) + " -o " + Quote(transcript.string()) + " 2>&1");
  run.transcript = SplitLines(ReadText(transcript));
}

// Runs tests/e2e/<area>/<name>.scn with the edits made, in a folder of its own.
inline ScenarioRun RunScenario(const std::string& area, const std::string& name, const std::vector<Edit>& edits = {}) {
  ScenarioRun run = NewRun(area + "_" + name);
  RunHost(run, name, EditScenario(ReadText(kScenarioRoot / area / (name + ".scn")), edits));
  return run;
}

}  // namespace e2e
