// Compiled once with -m32 -fsyntax-only by the test build: the records that
// the host exchanges as raw memory assert their 32-bit offsets and sizes
// under __i386__, so a field out of place fails the build.
#include "contacts.h"
#include "db_records.h"
#include "host_interface.h"
#include "netaddr.h"
#include "report.h"
#include "request_packet.h"
