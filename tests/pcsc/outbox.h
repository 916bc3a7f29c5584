#pragma once
// A we_outbound that keeps every message the runner sends, as wire text, in order.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "host/command.h"
#include "support/reply_text.h"

struct Outbox {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> frames;

  static int send(void* context, JsonObject* message) {
    auto* self = static_cast<Outbox*>(context);
    std::string text = reply_text(message);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->frames.push_back(text);
    self->arrived.notify_all();
    return 0;
  }
  we_outbound outbound() { return we_outbound{send, this}; }
  // The frames once there are at least n (a generous bound), else what came.
  std::vector<std::string> wait_for(size_t n, int timeout_ms = 20000) {
    std::unique_lock<std::mutex> lock(mutex);
    arrived.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return frames.size() >= n; });
    return frames;
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames.size();
  }
};
