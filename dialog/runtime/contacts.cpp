// Contacts from table contact and from the directory.
#include "contacts.h"

#include <strings.h>

#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "db_records.h"
#include "sqlquote.h"

namespace {

// The field-to-attribute map: filled once, complete before it is published.
std::mutex gAttrLock;
// Readers check this flag with acquire and then read gAttr without the lock. It becomes true only
// after the finished map has been moved into gAttr under gAttrLock, so a reader that sees true
// also sees the whole map.
std::atomic<bool> gAttrLoaded{false};
std::map<std::string, std::string> gAttr;

// A text field of ContactRecord by the name of its column (and directory field).
struct ContactText {
  // The column name of table contact, which is also the key that AdAttributeFor looks up to find
  // the directory attribute.
  const char* name;
  // Points into the record passed to ContactTexts, so it is valid only while that record lives.
  char* field;
  int size;
};
// Must equal the number of entries listed in ContactTexts: a larger value would leave trailing
// entries with a null name and field.
constexpr int kContactTexts = 12;

// The text fields that the table and the directory both fill.
std::array<ContactText, kContactTexts> ContactTexts(ContactRecord* out) {
  return {{
      {"gender", out->gender, sizeof out->gender},
      {"title1", out->title1, sizeof out->title1},
      {"title2", out->title2, sizeof out->title2},
      {"firstname1", out->firstname1, sizeof out->firstname1},
      {"firstname2", out->firstname2, sizeof out->firstname2},
      {"lastname1", out->lastname1, sizeof out->lastname1},
      {"lastname2", out->lastname2, sizeof out->lastname2},
      {"department", out->department, sizeof out->department},
      {"phone_int", out->phone_int, sizeof out->phone_int},
      {"phone_ext", out->phone_ext, sizeof out->phone_ext},
      {"phone_fax", out->phone_fax, sizeof out->phone_fax},
      {"email", out->email, sizeof out->email},
  }};
}

// A text that is too long for its field leaves the field as it was (CopyDbField refuses it), which
// after ContactLookup's memset means empty. Each flag is 1 only for "yes" in any case, and 0 for
// NULL.
void ReadContactRow(DialogContext* ctx, int h, ContactRecord* out) {
  CopyDbField(out->userid, sizeof out->userid, ctx->ODBCGetField(h, "userid"));
  CopyDbField(out->contactid, sizeof out->contactid, ctx->ODBCGetField(h, "contactid"));
  CopyDbField(out->parentid, sizeof out->parentid, ctx->ODBCGetField(h, "parentid"));
  for (const ContactText& t : ContactTexts(out))
    CopyDbField(t.field, t.size, ctx->ODBCGetField(h, t.name));
  out->away = IsYesText(ctx->ODBCGetField(h, "away"));
  out->visible = IsYesText(ctx->ODBCGetField(h, "visible"));
  out->used = IsYesText(ctx->ODBCGetField(h, "used"));
  out->deny_msg = IsYesText(ctx->ODBCGetField(h, "deny_msg"));
}

// One directory attribute into a field; the host's text is bounded by the
// field whatever it wrote.
int DirAttribute(DialogContext* ctx, const char* sid, const char* attribute, char* field, int size) {
  int found = ctx->DirGetAttribute(ctx, sid, attribute, field, size);
  // The host may fill all size bytes without a terminator, so the last byte is forced to 0. This
  // needs size of at least 1, which the callers meet by passing the sizeof of a field.
  field[size - 1] = 0;
  return found;
}

int ContactsByNumber(DialogContext* ctx, ContactRecord* out, int max, const char* number,
                     const char* column) {
  // A null or empty number searches neither the table nor the directory.
  if (!number || !*number) return 0;
  // column goes into the statement unquoted; the only callers pass the fixed names "phone_int" and
  // "phone_fax". Only number is quoted.
  std::string sql = std::string("SELECT * FROM contact WHERE ") + column + " = '" +
                    SqlQuote(number) + "' AND used = 'yes'";
  int h = ctx->ODBCQuery(ctx, sql.c_str());
  if (h == -1) return 0;
  int count = 0;
  if (max > 0) {
    // Each row is read again through ContactLookup by its contactid: a second query, or the
    // directory for an S-1- id. A row with an empty id, or whose lookup fails, takes no slot, and
    // the next row reuses that slot.
    while (count < max && ctx->ODBCFetch(h)) {
      char id[64] = "";
      CopyDbField(id, sizeof id, ctx->ODBCGetField(h, "contactid"));
      if (id[0] && ContactLookup(ctx, &out[count], id)) ++count;
    }
  }
  ctx->ODBCClose(h);
  // The directory fills only the slots the table left. For example, with max 5 and 2 table hits it
  // gets out + 2 and max 3, and the column name doubles as the field that AdAttributeFor maps to
  // an attribute.
  if (max - count <= 0) return count;
  return count + DirectorySearchContacts(ctx, out + count, max - count, column, number);
}

// Appends as much of text as fits and keeps out terminated. For example, size 8, out "Dr " (3
// characters) and text "Alexander" give snprintf 5 bytes, so out becomes "Dr Alex".
void Append(char* out, int size, const char* text) {
  size_t used = strlen(out);
  if (used + 1 >= static_cast<size_t>(size)) return;
  snprintf(out + used, static_cast<size_t>(size) - used, "%s", text);
}

}  // namespace

// The prefix test is case-sensitive, so "s-1-..." counts as a table id.
int IsDirectoryId(const char* id) { return id && strncmp(id, "S-1-", 4) == 0; }

int ContactLookup(DialogContext* ctx, ContactRecord* out, const char* contactid) {
  memset(out, 0, sizeof *out);
  std::string sql = "SELECT * FROM contact WHERE contactid = '" +
                    SqlQuote(contactid ? contactid : "") + "' AND used = 'yes'";
  int h = ctx->ODBCQuery(ctx, sql.c_str());
  if (h == -1) return 0;
  int found = 0;
  if (ctx->ODBCFetch(h)) {
    ReadContactRow(ctx, h, out);
    found = 1;
  }
  ctx->ODBCClose(h);
  // For a directory id the table row is read first and the directory then overwrites userid,
  // contactid, the twelve texts, visible and used. parentid, away and deny_msg keep the table's
  // values, and the directory's result is returned whether or not the table had a row.
  if (IsDirectoryId(contactid)) return ContactFromDirectory(ctx, out, contactid);
  return found;
}

int ContactsByPhone(DialogContext* ctx, ContactRecord* out, int max, const char* phone_int) {
  return ContactsByNumber(ctx, out, max, phone_int, "phone_int");
}

int ContactsByFax(DialogContext* ctx, ContactRecord* out, int max, const char* phone_fax) {
  return ContactsByNumber(ctx, out, max, phone_fax, "phone_fax");
}

int LoadAdAttributes(DialogContext* ctx) {
  // Fast path without the lock. The relaxed re-check below is enough because the mutex orders it
  // after any earlier store.
  if (gAttrLoaded.load(std::memory_order_acquire)) return 1;
  std::lock_guard<std::mutex> lock(gAttrLock);
  if (gAttrLoaded.load(std::memory_order_relaxed)) return 1;  // another first caller did it
  int h = ctx->ODBCQuery(ctx, "SELECT * FROM ad_attributes");
  // The flag stays false, so the next call queries again.
  if (h == -1) return 0;
  std::map<std::string, std::string> map;
  while (ctx->ODBCFetch(h)) {
    const char* key = ctx->ODBCGetField(h, "key");
    const char* attrib = ctx->ODBCGetField(h, "attrib");
    // A row with a NULL or empty key or attrib is skipped; for a duplicate key, the last row
    // fetched wins.
    if (key && *key && attrib && *attrib) map[key] = attrib;
  }
  ctx->ODBCClose(h);
  // The map is built in a local and published only after the handle is closed, then released by
  // the flag store.
  gAttr = std::move(map);
  gAttrLoaded.store(true, std::memory_order_release);
  return 1;
}

void ForgetAdAttributes() {
  std::lock_guard<std::mutex> lock(gAttrLock);
  gAttrLoaded.store(false, std::memory_order_release);
  gAttr.clear();
}

const char* AdAttributeFor(const char* field) {
  if (!field || !gAttrLoaded.load(std::memory_order_acquire)) return "";
  auto it = gAttr.find(field);
  // The returned pointer stays valid until ForgetAdAttributes clears the map.
  return it == gAttr.end() ? "" : it->second.c_str();
}

int ContactFromDirectory(DialogContext* ctx, ContactRecord* out, const char* sid) {
  if (!LoadAdAttributes(ctx)) return 0;
  // objectSid decides whether the directory knows the sid; a miss leaves out as it was apart from
  // what the host wrote.
  if (!DirAttribute(ctx, sid, "objectSid", out->userid, sizeof out->userid)) return 0;
  DirAttribute(ctx, sid, "objectSid", out->contactid, sizeof out->contactid);
  for (const ContactText& f : ContactTexts(out))
    DirAttribute(ctx, sid, AdAttributeFor(f.name), f.field, f.size);
  out->visible = 1;
  out->used = 1;
  return 1;
}

int DirectorySearchContacts(DialogContext* ctx, ContactRecord* out, int max, const char* field,
                            const char* value) {
  if (!LoadAdAttributes(ctx)) return 0;
  const char* attribute = AdAttributeFor(field);
  if (!*attribute || max <= 0) return 0;
  // One zeroed, fixed-width slot per requested contact; the host writes one id into each.
  std::vector<char> slots(static_cast<size_t>(max) * kContactSidSlot, 0);
  int n = ctx->DirSearch(ctx, slots.data(), max, attribute, value ? value : "");
  // A count from the host above max is clamped, so no slot outside the buffer is read.
  if (n > max) n = max;
  int written = 0;
  for (int i = 0; i < n; ++i) {
    char* id = &slots[static_cast<size_t>(i) * kContactSidSlot];
    id[kContactSidSlot - 1] = 0;
    // Each slot starts clean: fields the directory does not fill stay empty.
    memset(&out[written], 0, sizeof out[written]);
    if (ContactFromDirectory(ctx, &out[written], id)) ++written;
  }
  // A failed ContactFromDirectory may leave partial data in the slot after the last contact
  // written; this clears that slot.
  if (written < n) memset(&out[written], 0, sizeof out[written]);
  return written;
}

char* ContactDisplayName(DialogContext* ctx, const ContactRecord* contact, char* out, int size) {
  if (!out || size <= 0) return nullptr;
  // out is emptied before contact is checked.
  out[0] = 0;
  if (!contact) return nullptr;
  if (contact->title1[0]) {
    Append(out, size, contact->title1);
    Append(out, size, " ");
  }
  if (contact->firstname1[0]) {
    Append(out, size, contact->firstname1);
    Append(out, size, " ");
  }
  if (contact->lastname1[0]) Append(out, size, contact->lastname1);
  // lastname2 is joined with "-" for a person and " " otherwise. For example, gender "Frau",
  // firstname1 "Anna", lastname1 "Meyer" and lastname2 "Schulz" give "Anna Meyer-Schulz".
  if (contact->lastname2[0]) {
    bool person = strcasecmp(contact->gender, "herr") == 0 || strcasecmp(contact->gender, "frau") == 0;
    Append(out, size, person ? "-" : " ");
    Append(out, size, contact->lastname2);
  }
  return out;
}
