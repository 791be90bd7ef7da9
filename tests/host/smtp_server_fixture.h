// A real SMTP server for the mail tests: Python's aiosmtpd on a free port of
// 127.0.0.1, storing what it receives in a Maildir; stopped with the object.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "loopback.h"

namespace smtpfx {

// A free port on 127.0.0.1 (bound and released; the server takes it next).
using testkit::FreePort;

// The server with a login: it offers AUTH (PLAIN, LOGIN) without TLS, accepts
// every login and appends each one it is given ("MECHANISM user password")
// to a file, so a test can see whether a password went out in clear.
inline const char* kLoginServer = R"PY(
import signal, sys
from aiosmtpd.controller import Controller
from aiosmtpd.handlers import Mailbox
from aiosmtpd.smtp import AuthResult, LoginPassword
port, maildir, log = int(sys.argv[1]), sys.argv[2], sys.argv[3]
def authenticator(server, session, envelope, mechanism, data):
    with open(log, 'a') as f:
        if isinstance(data, LoginPassword):
            f.write(mechanism + ' ' + data.login.decode() + ' ' + data.password.decode() + '\n')
        else:
            f.write(mechanism + '\n')
    return AuthResult(success=True)
signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM])
c = Controller(Mailbox(maildir), hostname='127.0.0.1', port=port,
               authenticator=authenticator, auth_require_tls=False)
c.start()
signal.sigwait([signal.SIGTERM])
c.stop()
)PY";

class SmtpServer {
 public:
  // loginLog empty: plain aiosmtpd, no login offered; else the login server
  // above, logging the logins it gets into that file.
  explicit SmtpServer(const std::string& maildir, const std::string& loginLog = "")
      : port_(FreePort()) {
    pid_ = fork();
    if (pid_ == 0) {
      std::string listen = "127.0.0.1:" + std::to_string(port_);
      if (loginLog.empty()) {
        execl("/usr/bin/python3", "python3", "-m", "aiosmtpd", "-n", "-l", listen.c_str(), "-c",
              "aiosmtpd.handlers.Mailbox", maildir.c_str(), static_cast<char*>(nullptr));
      } else {
        std::string port = std::to_string(port_);
        execl("/usr/bin/python3", "python3", "-c", kLoginServer, port.c_str(), maildir.c_str(),
              loginLog.c_str(), static_cast<char*>(nullptr));
      }
      _exit(127);
    }
    ready_ = pid_ > 0 && testkit::WaitForPort(port_, pid_, 20000);
  }
  ~SmtpServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;
  bool ready() const { return ready_; }
  int port() const { return port_; }

 private:
  int port_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace smtpfx
