// A named long-lived thread owned by one component: started once, asked to
// stop and joined on request. The body gets the stop token and must end
// soon after a stop request (its sleeps wait on the token).
#pragma once

#include <pthread.h>

#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace vb {

class NamedWorker {
 public:
  NamedWorker() = default;
  NamedWorker(const NamedWorker &) = delete;
  NamedWorker &operator=(const NamedWorker &) = delete;
  ~NamedWorker() { stop(); }

  // Runs body as the thread name (at most 15 characters are shown) unless
  // one runs already; false then.
  bool start(const char *name, std::function<void(std::stop_token)> body) {
    std::lock_guard lk(mu_);
    if (thread_.joinable()) return false;
    thread_ = std::jthread(std::move(body));
    pthread_setname_np(thread_.native_handle(), name);
    return true;
  }
  // Asks the thread to stop and waits for it.
  void stop() {
    std::lock_guard lk(mu_);
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
    thread_ = std::jthread();
  }
  // True from start until stop (also when the body ended by itself).
  bool running() const {
    std::lock_guard lk(mu_);
    return thread_.joinable();
  }

 private:
  mutable std::mutex mu_;
  std::jthread thread_;
};

}  // namespace vb
