// A network client's request packet, its fields filled as a client may fill
// them, through the plug-ins that read it: the call-back (redialer) and the
// fax job (txpage: sent at once, queued, asked about, cancelled), and for a
// queued job a pass of the queue worker (pagejobs), which turns the queue
// row back into a packet for txpage. All of it runs on the host stand-in in
// virtual time, on a database in the run's folder.
//
// The input is text: an optional first line "redialer" or "txpage" (the
// default), then lines "Field = value" as the scenario files write them, and
// "fill Field = c", which fills a text field to its last byte with c and no
// zero, as a client's raw packet may; after an empty line, the document.
// Whatever the packet holds, the request ends with a status of the
// vocabulary and no request is left running.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "host_plugin.h"
#include "host_requests.h"
#include "host_testkit.h"
#include "jobwire_util.h"

namespace {

HostTestContext* g_host = nullptr;
HostPlugin* g_redialer = nullptr;
HostPlugin* g_txpage = nullptr;
HostPlugin* g_pagejobs = nullptr;

std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

// The text field of the packet by its name, with its width.
bool TextField(RequestPacket* p, const std::string& name, char** field, size_t* width) {
  const std::map<std::string, std::pair<char*, size_t>> fields = {
      {"contenttype", {p->ContentType, sizeof p->ContentType}}, {"sourceid", {p->SourceId, sizeof p->SourceId}},
      {"targetid", {p->TargetId, sizeof p->TargetId}},          {"user", {p->User, sizeof p->User}},
      {"password", {p->Password, sizeof p->Password}},          {"email", {p->Email, sizeof p->Email}},
      {"client", {p->Client, sizeof p->Client}},                {"clientid", {p->ClientId, sizeof p->ClientId}},
      {"sourcename", {p->SourceName, sizeof p->SourceName}},    {"targetname", {p->TargetName, sizeof p->TargetName}},
      {"guid", {p->Guid, sizeof p->Guid}},                      {"tsid", {p->Tsid, sizeof p->Tsid}},
      {"clip", {p->Clip, sizeof p->Clip}},                      {"iwaname", {p->IwaName, sizeof p->IwaName}},
      {"iwadomain", {p->IwaDomain, sizeof p->IwaDomain}},       {"iwasid", {p->IwaSid, sizeof p->IwaSid}},
  };
  std::string lower;
  for (char c : name) lower += char(tolower(static_cast<unsigned char>(c)));
  auto it = fields.find(lower);
  if (it == fields.end()) return false;
  *field = it->second.first;
  *width = it->second.second;
  return true;
}

bool KnownStatus(int32_t status) {
  return status == 0 || strcmp(JobwireStatusPhrase(status), "Unknown") != 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string folder = fuzz::RunFolder() + "/request";
  std::string clear = "rm -rf '" + folder + "'";
  if (system(clear.c_str()) != 0) return 0;
  // Kept for the life of the process: the plug-ins' own logs run writer
  // threads in their code.
  g_host = new HostTestContext(HostTestContext::DefaultSetup(), folder);
  g_redialer = HostPluginLoad(KOVA_FUZZ_BIN_DIR "/redialer.kvd");
  g_txpage = HostPluginLoad(KOVA_FUZZ_BIN_DIR "/txpage.kvd");
  g_pagejobs = HostPluginLoad(KOVA_FUZZ_BIN_DIR "/pagejobs.kvd");
  if (!g_host->ok() || !g_redialer || !g_txpage || !g_pagejobs) {
    fprintf(stderr, "fuzz: no host database or plug-ins in %s\n", KOVA_FUZZ_BIN_DIR);
    exit(2);
  }
  HostRequestsRegister(g_txpage, "txpage.kvd");
  for (const char* sql : {"INSERT INTO account VALUES ('u100','Meier, Anna','ameier','Geheim','yes','yes','no','no')",
                          "INSERT INTO account VALUES ('u7','Peter Schulz','pschulz','Geheim','yes','','','')",
                          "INSERT INTO account VALUES ('u400','Nameless','','','yes','yes','no','no')",
                          "INSERT OR REPLACE INTO config (label, value) VALUES ('number_prefix', '0')",
                          "INSERT OR REPLACE INTO config (label, value) VALUES ('number_cc_prefix', '00')",
                          "INSERT OR REPLACE INTO config (label, value) VALUES ('notifyEnable', 'no')",
                          "INSERT INTO directory VALUES ('S-1-5-21-7','sAMAccountName','ameier.ad')"})
    g_host->Exec(sql);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t blank = input.find("\n\n");
  const std::string head = input.substr(0, blank);
  std::string document = blank == std::string::npos ? "" : input.substr(blank + 2);

  RequestPacket fields{};
  HostPlugin* plugin = g_txpage;
  size_t at = 0;
  for (bool first = true; at < head.size(); first = false) {
    size_t nl = head.find('\n', at);
    if (nl == std::string::npos) nl = head.size();
    const std::string line = Trim(head.substr(at, nl - at));
    at = nl + 1;
    if (first && (line == "redialer" || line == "txpage")) {
      plugin = line == "redialer" ? g_redialer : g_txpage;
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = Trim(line.substr(0, eq));
    const std::string value = Trim(line.substr(eq + 1));
    char* field = nullptr;
    size_t width = 0;
    if (name.compare(0, 5, "fill ") == 0 && TextField(&fields, Trim(name.substr(5)), &field, &width))
      memset(field, value.empty() ? 'x' : value[0], width);
    else
      HostRequestSetField(&fields, name, value);
  }
  if (!document.empty()) {
    fields.ContentData = document.data();
    fields.ContentSize = uint32_t(document.size());
  }

  // Each request meets the same tables: what earlier inputs left goes.
  g_host->Exec("DELETE FROM pagejobs");
  g_host->Exec("DELETE FROM logfile");
  IpAddress client{};
  HostParseClientAddress("192.168.0.7", &client);
  HostCallSetup setup = HostTestContext::DefaultSetup();
  setup.dialogName = plugin == g_redialer ? "KOVATEL Redialer" : "KOVATEL Faxversand";
  setup.limitMs = 600 * 1000;
  HostRequestReport report = HostRunClientRequest(plugin, fields, client, setup, g_host->db());
  if (!KnownStatus(report.packet.Status)) abort();
  if (report.response.size() > 0 && report.responseType.empty()) abort();

  // A queued job: the queue worker's pass hands it to txpage.
  if (plugin == g_txpage && g_host->Rows("SELECT guid FROM pagejobs").size() > 0) {
    HostCallSetup pass = setup;
    pass.dialogName = g_pagejobs->title;
    pass.inbound = 0;
    pass.startMs += 3600 * 1000;
    HostRunDialog(g_pagejobs, pass, g_host->db());
    for (const HostRequestReport& r : HostRequestsWait())
      if (!KnownStatus(r.packet.Status)) abort();
  }
  return 0;
}
