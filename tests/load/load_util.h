// What the load tests share: running a shell command, reading files and
// folders of the product folder, rows of the embedded database through
// Python's sqlite3 (as the end-to-end tests read them), mails through
// Python's email module, and a short fax page made by Ghostscript.
#pragma once
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../e2e/e2e_scenario.h"
#include "load_queue.h"

namespace load {

namespace fs = std::filesystem;
using e2e::Lines;
using e2e::Quote;
using e2e::ReadText;
using e2e::Shell;
using e2e::SplitLines;

// The rows of a query on the database kova.db of a product folder, columns
// joined by "|" (NULL as "").
inline Lines Rows(const fs::path& product, const std::string& sql) {
  e2e::ScenarioRun run;
  run.product = product;
  return run.Rows(sql);
}

// The files of a folder (not below it) whose names end in ext ("" all),
// sorted.
inline std::vector<fs::path> Files(const fs::path& dir, const std::string& ext = "") {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && name.size() >= ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0)
      found.push_back(e.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Every mail of a folder as one line each, read by Python's email module:
// "file|To|Subject|text of the plain parts, lines joined by blanks|names of
// the attachments joined by ','".
inline Lines Mails(const fs::path& dir) {
  const std::string script =
      "import email, email.policy, glob, os, sys\n"
      "for f in sorted(glob.glob(os.path.join(sys.argv[1], '*.eml'))):\n"
      "    m = email.message_from_binary_file(open(f, 'rb'), policy=email.policy.default)\n"
      "    text, names = [], []\n"
      "    for p in m.walk():\n"
      "        if p.is_multipart(): continue\n"
      "        if p.get_filename(): names.append(p.get_filename())\n"
      "        elif p.get_content_type() == 'text/plain': text.append(p.get_content())\n"
      "    body = ' '.join(' '.join(text).split())\n"
      "    print('|'.join([os.path.basename(f), str(m['to']), str(m['subject']), body, ','.join(names)]))\n";
  return SplitLines(Shell("python3 -c " + Quote(script) + " " + Quote(dir.string())));
}

// How many of lines hold text.
inline int CountHolding(const Lines& lines, const std::string& text) {
  return int(std::count_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

}  // namespace load
