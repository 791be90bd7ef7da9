// The host's mail service behind DialogContext.MailCreate, MailAddPart,
// MailSend and MailFree. For now a host without mail: the objects are real
// and safe to use, a send delivers nothing.
#pragma once
#include "host_interface.h"

MailMessage* HostMailCreate(const char* sender, const char* recipient, const char* subject);
int HostMailAddPart(MailMessage* mail, int parentPart, const char* contentType, const char* data,
                    int kind);
int HostMailSend(MailMessage* mail, int reserved1, int reserved2);
int HostMailFree(MailMessage* mail);
