// A plain-HTTP server on a loopback port the system chooses, for tests that stand in for the
// platform's servers. Register handlers on server(), then start(); the server is stopped and its
// thread joined when the object goes away.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/wait.h"

namespace zemko::testing {

class LoopbackServer {
 public:
  LoopbackServer() { port_ = server_.bind_to_any_port("127.0.0.1"); }
  ~LoopbackServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Serves on a thread of its own; returns once the server accepts connections, or fails the
  // test when it does not start in good time.
  void start() {
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    if (!WaitUntil([this] { return server_.is_running(); }, std::chrono::seconds(10))) {
      ADD_FAILURE() << "the loopback server on " << url() << " did not start within 10 s";
    }
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  httplib::Server& server() { return server_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace zemko::testing
