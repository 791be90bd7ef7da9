// What the log writes for a message: the log cuts a message of 224
// characters or more to its first 219 and " ...". A test that looks for a
// message holding a path (whose length depends on where the checkout lies)
// looks for it in this form, so it finds the line however deep the folder is.
#pragma once
#include <string>
#include <vector>

namespace testkit {

// A whole message as the log line holds it.
inline std::string AsLogged(const std::string& message) {
  return message.size() >= 224 ? message.substr(0, 219) + " ..." : message;
}

// Each of a list of whole messages as the log lines hold them.
inline std::vector<std::string> AsLogged(std::vector<std::string> messages) {
  for (std::string& m : messages) m = AsLogged(m);
  return messages;
}

// The start of a message as the log line holds it: only its first 219
// characters are sure to be there.
inline std::string AsLoggedStart(const std::string& start) { return start.substr(0, 219); }

}  // namespace testkit
