// Fax-to-mail: for users whose setting f2mEnabled is on, a fax job is not
// dialled but mailed, as a TIFF with a headline on every page, to the
// internet-fax gateway "<number>@<f2mDomain>" of the user.
//
// A library of its own, linked into txpage only.
#pragma once
#include "host_interface.h"
#include "request_packet.h"

// Converts the request's document into a temporary TIFF, stamps the headline
// (source name, station id, date and page numbers) on each page into a second
// temporary TIFF, and hands a mail with it to the host: from f2mFrom, to
// number@f2mDomain, subject f2mSubject or "Internet-Fax <SourceName> <Tsid>"
// (per-user settings of userid). 1 when the mail was handed over and the host
// took it, 0 on every failure (logged, first "%s" the dialog name). number
// must hold dial characters alone (digits, "+", "*", "#"): it becomes the
// local part of the address. No temporary file is left on any path.
int FaxToMail(DialogContext* ctx, const char* userid, const char* number, RequestPacket* req);

// 1 when number is not empty and holds only digits, "+", "*" and "#".
int FaxToMailNumberIsDialable(const char* number);
