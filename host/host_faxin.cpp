/*
 * Reads a scenario's fax document into the SFF bytes that a call's fax data slot takes. An SFF is
 * kept byte for byte, and its decodable pages are counted. A TIFF or PDF is first converted into
 * SFF inside a private temporary folder, and its bytes are read back from there.
 */
#include "host_faxin.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "convert.h"
#include "files.h"

int HostFaxInLoad(const std::string& path, HostFaxIn* out, std::string* error) {
  std::string whole;
  if (!FileReadString(path, &whole)) {
    *error = "cannot read " + path;
    return 0;
  }
  std::vector<uint8_t> data(whole.begin(), whole.end());
  // The 64 MiB cap also keeps the size within the int length that the conversion calls take.
  if (data.empty() || data.size() > 64u * 1024 * 1024) {
    *error = path + ": empty or too large";
    return 0;
  }
  const int len = int(data.size());
  int pages = 0;
  if (FaxDataKind(data.data(), len) == 1) {
    FaxConvertData(data.data(), len, "", 0, &pages);  // counts the pages that decode
    out->sff = std::move(data);
  } else {
    // TIFF or PDF: the sending machine's fax of it, made in a private folder.
    FaxBindPdfConverter();
    char dir[4096];
    if (!FaxMakePrivateTempDir(dir, sizeof dir)) {
      *error = "no temporary folder for " + path;
      return 0;
    }
    const std::string sff = std::string(dir) + "fax.sff";
    const int made = FaxConvertData(data.data(), len, sff.c_str(), kFaxOutSff, &pages);
    size_t size = 0;
    char* bytes = made & kFaxOutSff ? FileReadAll(sff.c_str(), &size) : nullptr;
    // The folder is removed before the result is checked, so a failed conversion leaves nothing
    // behind.
    FaxRemovePrivateTempDir(dir);
    if (!bytes) {
      *error = path + ": not an SFF, TIFF or PDF document that converts into fax pages";
      return 0;
    }
    out->sff.assign(bytes, bytes + size);
    std::free(bytes);
  }
  // With no '/', rfind gives npos and npos + 1 wraps to 0, so the whole path is kept.
  out->document = path.substr(path.rfind('/') + 1);
  out->pages = uint16_t(pages);
  return 1;
}
