// The CGI programs' request input as a web client can shape it: the
// environment the server hands over (the query string, the request's
// headers, the parameters the front end names) and the request body, a
// multipart form as a browser sends it. The input is a request dump: lines
// "NAME=value", an empty line, then the body; "@TMP@" in a value stands for
// the run's temp folder, where a file, a folder and links that lead out wait.
// The body is drained to its end; every parameter reads back whole or cut
// to its buffer as promised; a path is allowed only when it leads, links and
// ".." resolved, into the temp folder (the only allowed folder here).
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cgiinput.h"
#include "files.h"
#include "fuzz_support.h"

extern char** environ;

namespace {

// The names the programs read, as the front end and the server pass them.
const char* const kParams[] = {"query_string", "redir", "file", "dest", "text", "KVP_FILENAME"};

std::string g_tmp;                 // the temp folder, links resolved
std::string g_body;                // where the body waits for standard input
std::vector<std::string> g_names;  // the names the last input set

// A name a web client's request can set: the parameters (any case), the
// request's own variables and its headers. The run's folders and the
// loader's variables stay as they are.
bool ClientName(const std::string& name) {
  if (name.empty() || name.find('=') != std::string::npos) return false;
  for (const char* p : kParams)
    if (strcasecmp(name.c_str(), p) == 0) return true;
  return name == "QUERY_STRING" || name == "CONTENT_TYPE" || name == "CONTENT_LENGTH" ||
         name == "REQUEST_METHOD" || name.compare(0, 5, "HTTP_") == 0;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

// The value the program gets for name: the exact name first, else the first
// entry whose name matches without regard to case.
const char* Expected(const char* name) {
  if (const char* v = getenv(name)) return v;
  const size_t len = strlen(name);
  for (char** e = environ; *e; ++e)
    if (strncasecmp(*e, name, len) == 0 && (*e)[len] == '=') return *e + len + 1;
  return nullptr;
}

// Where path leads with links and ".." resolved: the path itself when it
// exists, else its folder and its last name.
std::string Resolved(const std::string& path) {
  char real[PATH_MAX];
  if (realpath(path.c_str(), real)) return real;
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  if (folder.empty()) folder = "/";
  if (!realpath(folder.c_str(), real)) return "";
  return std::string(real) + "/" + path.substr(slash == std::string::npos ? 0 : slash + 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string tmp = fuzz::RunFolder();
  char real[PATH_MAX];
  if (!realpath(tmp.c_str(), real)) {
    fprintf(stderr, "fuzz: no temp folder %s\n", tmp.c_str());
    exit(2);
  }
  g_tmp = real;
  const std::string up = g_tmp + "/up";
  mkdir(up.c_str(), 0700);
  FileWriteAll((up + "/doc.pdf").c_str(), "%PDF-1.4\n", 9);
  symlink("/etc/passwd", (up + "/passwd").c_str());
  symlink("/", (up + "/root").c_str());
  symlink("..", (up + "/parent").c_str());
  symlink("doc.pdf", (up + "/same").c_str());
  g_body = g_tmp + "/cgi-body";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  size_t head = input.find("\n\n");
  const std::string env = input.substr(0, head);
  const std::string body = head == std::string::npos ? "" : input.substr(head + 2);

  for (const std::string& name : g_names) unsetenv(name.c_str());
  g_names.clear();
  for (size_t at = 0; at < env.size();) {
    size_t nl = env.find('\n', at);
    if (nl == std::string::npos) nl = env.size();
    const std::string line = env.substr(at, nl - at);
    at = nl + 1;
    size_t eq = line.find('=');
    if (eq == std::string::npos || line.find('\0') != std::string::npos) continue;
    const std::string name = line.substr(0, eq);
    if (!ClientName(name)) continue;
    setenv(name.c_str(), Replace(line.substr(eq + 1), "@TMP@", g_tmp).c_str(), 1);
    g_names.push_back(name);
  }

  // The body arrives on standard input and is read to its end.
  if (!FileWriteAll(g_body.c_str(), body.data(), body.size())) abort();
  const int saved = dup(STDIN_FILENO);
  const int fd = open(g_body.c_str(), O_RDONLY | O_CLOEXEC);
  if (saved < 0 || fd < 0 || dup2(fd, STDIN_FILENO) < 0) abort();
  close(fd);
  CgiDrainInput();
  if (lseek(STDIN_FILENO, 0, SEEK_CUR) != off_t(body.size())) abort();
  dup2(saved, STDIN_FILENO);
  close(saved);

  for (const char* name : kParams) {
    const char* value = Expected(name);
    for (size_t width : {size_t(1), size_t(16), size_t(260)}) {
      std::vector<char> buf(width + 1, '\x7f');
      const int rc = CgiReadParam(name, buf.data(), width);
      if (buf[width] != '\x7f') abort();  // nothing written past the buffer
      const size_t got = strnlen(buf.data(), width);
      if (got >= width) abort();  // always ended
      if (!value || !*value) {
        if (rc != CGI_PARAM_MISSING || got != 0) abort();
      } else if (rc == CGI_PARAM_OK) {
        if (strcmp(buf.data(), value) != 0) abort();
      } else if (rc == CGI_PARAM_TOO_LONG) {
        if (got != width - 1 || strncmp(buf.data(), value, got) != 0 || strlen(value) < width - 1) abort();
      } else {
        abort();
      }
    }
    if (value && *value && CgiPathAllowed(value)) {
      const std::string where = Resolved(value);
      if (!fuzz::Below(where, g_tmp) || where == g_tmp) abort();
      struct stat st;
      if (stat(where.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) abort();
    }
  }
  return 0;
}
