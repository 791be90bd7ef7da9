// Job notification: the GET request as an HTTP server on 127.0.0.1 receives
// it, the resend after a first 401, and the settings' defaults.
#include "job_notify.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "sqlite_host_fixture.h"

namespace {

// A tiny HTTP server: answers each request with the next scripted status
// (the last one repeats), after delayMs, and keeps the request heads it got.
class HttpServer {
 public:
  explicit HttpServer(std::vector<int> statuses, int delayMs = 0)
      : statuses_(std::move(statuses)), delayMs_(delayMs) {
    fd_ = testkit::ListenLoopback(&port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~HttpServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> heads() {
    std::lock_guard<std::mutex> lock(m_);
    return heads_;
  }

 private:
  void Serve() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // Keep-alive: serve requests on this connection until it closes.
      std::string buf;
      char chunk[2048];
      for (;;) {
        size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
          ssize_t n = recv(c, chunk, sizeof chunk, 0);
          if (n <= 0) break;
          buf.append(chunk, static_cast<size_t>(n));
        }
        if (end == std::string::npos) break;
        int status;
        {
          std::lock_guard<std::mutex> lock(m_);
          heads_.push_back(buf.substr(0, end));
          size_t i = heads_.size() - 1;
          status = statuses_[i < statuses_.size() ? i : statuses_.size() - 1];
        }
        buf.erase(0, end + 4);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
        std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 2\r\n\r\nok";
        send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      close(c);
    }
  }
  int fd_;
  int port_ = -1;
  std::vector<int> statuses_;
  int delayMs_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

// A server that takes every request and never answers (a receiver that is
// slow to reply): it keeps the heads it got and holds the connections open
// until it is destroyed.
class SilentServer {
 public:
  SilentServer() {
    fd_ = testkit::ListenLoopback(&port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~SilentServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (int c : open_) close(c);
  }
  int port() const { return port_; }
  size_t requests() {
    std::lock_guard<std::mutex> lock(m_);
    return heads_;
  }

 private:
  void Serve() {
    while (!stop_) {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string buf;
      char chunk[2048];
      while (buf.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
      }
      std::lock_guard<std::mutex> lock(m_);
      if (buf.find("\r\n\r\n") != std::string::npos) ++heads_;
      open_.push_back(c);
    }
  }
  int fd_;
  int port_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  size_t heads_ = 0;
  std::vector<int> open_;
  std::thread thread_;
};

void WaitIdle() {
  for (int i = 0; i < 400 && JobNotifyPending() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_EQ(0, JobNotifyPending());
}

class JobNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    unsetenv("all_proxy");
    unsetenv("ALL_PROXY");
    fixture::CreateRuntimeTables(host);
  }
  void Set(const char* label, const std::string& value) {
    host.Sql("INSERT INTO config VALUES ('', '" + std::string(label) + "', '" + value + "')");
  }
  fixture::SqliteHost host;
};

std::string RequestLine(const std::string& head) { return head.substr(0, head.find("\r\n")); }

// The port a death test's child sends to. The child runs afresh (the
// "threadsafe" style: a new process runs the test again up to the death
// test, so that nothing forks beside the server's thread) and sends to the
// parent's server: the parent leaves its port in a file of the test run's
// folder, which the child shares (its temp folder is one of its own).
int PortForTheChild(int serverPort) {
  const char* run = getenv("KOVA_TEST_ISOLATED");
  const std::string file = std::string(run ? run : ".") + "/notify_server_port";
  if (testing::internal::InDeathTestChild()) {
    std::ifstream in(file);
    int port = 0;
    return in >> port ? port : serverPort;
  }
  std::ofstream(file) << serverPort;
  return serverPort;
}

TEST_F(JobNotifyTest, SendsTheGetWithQueryAndUserAgent) {
  HttpServer server({200});
  Set("notifyEnable", "Yes");
  Set("notifyServer", "127.0.0.1");
  Set("notifyPort", std::to_string(server.port()));
  JobNotify(host.ctx(), 0x12345678, "user7", 0);
  WaitIdle();
  auto heads = server.heads();
  ASSERT_EQ(1u, heads.size());
  EXPECT_EQ("GET /cgi-bin/activity?datasource=kovatel&operation=eFullSyncDataSourceOwnerNoData"
            "&owner=user7 HTTP/1.1",
            RequestLine(heads[0]));
  EXPECT_NE(std::string::npos, heads[0].find("\r\nUser-Agent: KOVATEL 3.0.24"));
}

TEST_F(JobNotifyTest, PathGetsItsSlashAndTheOwnerIsEncodedAndCut) {
  HttpServer server({200});
  Set("notifyEnable", "true");
  Set("notifyPath", "sync/notify");
  Set("notifyPort", std::to_string(server.port()));
  struct Case {
    std::string owner;
    std::string expectedTarget;
  } cases[] = {
      {"a&b=c d", "/sync/notify?datasource=kovatel&operation=eFullSyncDataSourceOwnerNoData&owner=a%26b%3Dc%20d"},
      // 127 characters at most; a cut never leaves half an escape.
      {std::string(80, 'x'),
       ("/sync/notify?datasource=kovatel&operation=eFullSyncDataSourceOwnerNoData&owner=" +
        std::string(80, 'x')).substr(0, 127)},
      {std::string(44, 'y') + "&&&",
       "/sync/notify?datasource=kovatel&operation=eFullSyncDataSourceOwnerNoData&owner=" +
           std::string(44, 'y') + "%26"},
  };
  for (const Case& c : cases) {
    JobNotify(host.ctx(), 0, c.owner.c_str(), 0);
    WaitIdle();
  }
  auto heads = server.heads();
  ASSERT_EQ(3u, heads.size());
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ("GET " + cases[i].expectedTarget + " HTTP/1.1", RequestLine(heads[i]));
    EXPECT_LE(RequestLine(heads[i]).size() - 13, 127u);
  }
}

TEST_F(JobNotifyTest, A401IsAnsweredWithOneResend) {
  struct Case {
    std::vector<int> statuses;
    size_t requests;
    const char* logged;  // nullptr: no error line
  } cases[] = {
      {{401, 200}, 2, nullptr},
      {{401, 401}, 2, "error: job notification: response status 401"},
      {{500}, 1, "error: job notification: response status 500"},
      {{200}, 1, nullptr},
  };
  Set("notifyEnable", "yes");
  for (const Case& c : cases) {
    HttpServer server(c.statuses);
    host.Sql("DELETE FROM config WHERE label = 'notifyPort'");
    Set("notifyPort", std::to_string(server.port()));
    testing::internal::CaptureStderr();
    JobNotify(host.ctx(), 0, "u", 0);
    WaitIdle();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.requests, server.heads().size()) << c.statuses[0];
    if (c.logged) {
      EXPECT_NE(std::string::npos, log.find(c.logged)) << log;
    } else {
      EXPECT_EQ(std::string::npos, log.find("error:")) << log;
    }
    EXPECT_NE(std::string::npos, log.find("job notification: http://127.0.0.1:" +
                                          std::to_string(server.port()) + "/cgi-bin/activity?"))
        << log;
  }
}

TEST_F(JobNotifyTest, DisabledSendsNothingAndLogsNothing) {
  HttpServer server({200});
  Set("notifyPort", std::to_string(server.port()));
  const char* values[] = {nullptr, "no", "1", "on"};
  for (const char* v : values) {
    host.Sql("DELETE FROM config WHERE label = 'notifyEnable'");
    if (v) Set("notifyEnable", v);
    testing::internal::CaptureStderr();
    JobNotify(host.ctx(), 0, "u", 0);
    EXPECT_EQ(0, JobNotifyPending());
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(server.heads().empty());
}

TEST_F(JobNotifyTest, ServerThatIsNotThereIsLoggedAndTheDialogGoesOn) {
  int port;
  {
    HttpServer gone({200});
    port = gone.port();
  }
  Set("notifyEnable", "yes");
  Set("notifyPort", std::to_string(port));
  testing::internal::CaptureStderr();
  auto start = std::chrono::steady_clock::now();
  JobNotify(host.ctx(), 0, "u", 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  WaitIdle();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos,
            log.find("error: job notification: WinHttpSendRequest(127.0.0.1:" + std::to_string(port)))
      << log;
}

// A program that ends right after its dialog still gets its notification
// through: the answer, here a refusal logged by the thread, comes after exit
// was called.
TEST_F(JobNotifyTest, AProgramEndingRightAfterTheDialogWaitsForTheNotification) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  HttpServer server({500}, 300);
  Set("notifyEnable", "yes");
  Set("notifyServer", "127.0.0.1");
  Set("notifyPort", std::to_string(PortForTheChild(server.port())));
  EXPECT_EXIT(
      {
        JobNotify(host.ctx(), 0, "u", 0);
        exit(0);
      },
      testing::ExitedWithCode(0), "error: job notification: response status 500");
  EXPECT_EQ(1u, server.heads().size());
}

// A program that ends while a slow receiver has not answered yet waits until
// the request has gone out and a little more, not for the whole transfer
// time-out: the receiver has the notification.
TEST_F(JobNotifyTest, AProgramEndingBeforeASlowAnswerDoesNotWaitForIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SilentServer server;
  Set("notifyEnable", "yes");
  Set("notifyServer", "127.0.0.1");
  Set("notifyPort", std::to_string(PortForTheChild(server.port())));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        JobNotify(host.ctx(), 0, "u", 0);
        exit(0);
      },
      testing::ExitedWithCode(0), "job notification: the program ends before the answer to 1 delivered request");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(server.requests(), 1u);
}

// A notifyPort that is no port is refused with a log line and 80 is used:
// never the port that its low 16 bits happen to make.
TEST_F(JobNotifyTest, APortSettingOutOfRangeIsRefused) {
  HttpServer server({200});
  Set("notifyEnable", "yes");
  Set("notifyServer", "127.0.0.1");
  const std::string masked = std::to_string(65536 + server.port());
  Set("notifyPort", masked);
  testing::internal::CaptureStderr();
  JobNotify(host.ctx(), 0, "u", 0);
  WaitIdle();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("warning: setting notifyPort='" + masked + "' is not a number from 0 to 65535; 80 is used"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("job notification: http://127.0.0.1:80/"), std::string::npos) << log;
  EXPECT_TRUE(server.heads().empty());
}

// The port the request goes to for each notifyPort setting: a port as it
// is, its bounds included; 0, an empty or missing setting mean 80 without a
// word; anything else means 80 with a warning, never a port made of the
// value's low 16 bits.
TEST_F(JobNotifyTest, ThePortEachSettingGives) {
  struct Case {
    const char* value;  // nullptr: no row
    int port;
    bool warned;
  } cases[] = {
      {"1", 1, false},      {"65535", 65535, false}, {" 8080 ", 8080, false}, {"0", 80, false},
      {"", 80, false},      {nullptr, 80, false},    {"65536", 80, true},     {"65537", 80, true},
      {"-1", 80, true},     {"-65535", 80, true},    {"8080x", 80, true},
      // The ends of the int range, one past it, and values whose low 16 or 32
      // bits are 8080.
      {"2147483647", 80, true}, {"-2147483648", 80, true}, {"2147483648", 80, true},
      {"73616", 80, true},      {"4294975376", 80, true},
  };
  Set("notifyEnable", "yes");
  Set("notifyServer", "127.0.0.1");
  for (const Case& c : cases) {
    const std::string what = c.value ? c.value : "(no row)";
    host.Sql("DELETE FROM config WHERE label = 'notifyPort'");
    if (c.value) Set("notifyPort", c.value);
    testing::internal::CaptureStderr();
    JobNotify(host.ctx(), 0, "u", 0);
    WaitIdle();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("job notification: http://127.0.0.1:" + std::to_string(c.port) + "/"), std::string::npos)
        << what << "\n" << log;
    EXPECT_EQ(log.find("warning: setting notifyPort=") != std::string::npos, c.warned) << what << "\n" << log;
  }
}

}  // namespace
