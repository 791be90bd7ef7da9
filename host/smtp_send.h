// Delivery of a finished message to an SMTP server (libcurl).
#pragma once
#include <string>

// Envelope addresses (the bare address, without angle brackets).
struct SmtpEnvelope {
  std::string from;
  std::string to;
};

// Sends bytes (a complete message with CRLF line ends) to url
// ("smtp://host:port", or "smtps://..."); user may be empty for no login.
// Any other scheme (http, telnet ...) is refused before anything is sent.
// With a login, given as user or inside url ("smtp://user:pw@host"), the
// connection must be TLS (smtps, or STARTTLS): a server that offers none
// fails the delivery before the password is sent.
// Connection and transfer times are bounded. Returns 1 on success, 0 with the
// reason in *error.
int SmtpSend(const std::string& url, const std::string& user, const std::string& password,
             const SmtpEnvelope& envelope, const std::string& bytes, std::string* error);
