// Servers on the loopback interface for tests: a free port, waiting for a
// listener, and ippeveprinter (CUPS's IPP Everywhere printer) as a printer
// that keeps every job it gets as a file.
#pragma once
#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace testkit {

// A socket listening on a port of 127.0.0.1 that the system chose; *port
// receives the port. -1 when none could be made.
int ListenLoopback(int* port);

// A port on 127.0.0.1 that is free at this moment; -1 when none was found.
int FreePort();

// Whether something accepts a connection on 127.0.0.1:port now.
bool Accepts(int port);

// Waits up to timeoutMs for a listener on port; gives up early when the
// process pid (a child of this one, when above 0) has ended, leaving it to
// be reaped.
bool WaitForPort(int port, pid_t pid = -1, int timeoutMs = 10000);

// ippeveprinter on 127.0.0.1 with a private message bus for its service
// registration (which it cannot do without one, even when told to advertise
// nothing). The printer and the bus are stopped with the object.
class IppPrinter {
 public:
  IppPrinter() = default;
  IppPrinter(const IppPrinter&) = delete;
  IppPrinter& operator=(const IppPrinter&) = delete;
  ~IppPrinter();

  // Starts the printer `name`, keeping its jobs in dir/spool and its output
  // in dir/printer.log; fails with the reason (and the printer's output).
  ::testing::AssertionResult Start(const std::string& dir, const std::string& name);
  int port() const { return port_; }
  const std::string& spool() const { return spool_; }
  // The printer's address for our print device: "ipp://127.0.0.1:<port>/ipp/print".
  std::string Uri() const;
  // The PDFs the printer kept, sorted, waiting up to 20 s for the first count.
  std::vector<std::string> KeptPdfs(size_t count) const;

 private:
  std::string spool_;
  int port_ = 0;
  pid_t printerPid_ = -1;
  pid_t busPid_ = -1;
};

}  // namespace testkit
