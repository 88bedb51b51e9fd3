// OVERVIEW: HttpBodyPipe, a request body produced while the request is being sent.
//
// A producer (typically a thread of its own that reads and transforms a file) pushes pieces of
// the body; the HTTP client's worker takes them as the connection can carry them. The pipe
// holds at most `capacity` pieces: push() blocks while it is full, so memory stays bounded by
// capacity pieces whatever the body's length. The body's length is fixed in advance (it is sent
// as Content-Length); a producer that ends early or pushes too much fails the request.
//
//   auto pipe = std::make_shared<HttpBodyPipe>(4);
//   request.stream_body = HttpStreamBody{pipe, length};
//   std::thread([pipe] { while (...) if (!pipe->push(piece)) return; pipe->finish(); }).detach();
//
// Threading: push/finish/fail from any one producer thread; the consumer side is the client's.
// When the request ends for any reason the client closes the pipe: a blocked or later push()
// returns false, so the producer can stop at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace tarnbeck::cloud {

class HttpBodyPipe {
 public:
  explicit HttpBodyPipe(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Producer side. push() waits while the pipe is full; false once the request has ended (the
  // piece is dropped). finish() marks the end of the body; fail() ends the body with an error
  // whose text the failed request reports.
  bool push(std::string piece);
  void finish();
  void fail(std::string message);

  // Consumer side (the HTTP client).
  enum class ReadKind { kData, kPending, kEnd, kFailed };
  struct ReadResult {
    ReadKind kind = ReadKind::kPending;
    std::size_t size = 0;
  };
  // Copies up to |capacity| bytes into |out| without waiting.
  ReadResult read(char* out, std::size_t capacity);
  // Called (from the producer's thread) whenever read() may have more to give after it answered
  // kPending. Set once, before the first read.
  void set_ready_callback(std::function<void()> callback);
  // The request is over: wakes and refuses the producer.
  void close();
  std::optional<std::string> failure() const;

  // Returns once a push() waits for space (it stays waiting until a read or close() makes room).
  void wait_for_blocked_push_for_testing();

 private:
  void notify_locked_unlock(std::unique_lock<std::mutex>& lock);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable space_;
  std::condition_variable blocked_;  // signalled when a push starts waiting for space
  int blocked_pushes_ = 0;
  std::deque<std::string> pieces_;
  std::size_t offset_ = 0;  // bytes of pieces_.front() already read
  bool finished_ = false;
  bool closed_ = false;
  bool consumer_waiting_ = false;
  std::optional<std::string> failure_;
  std::function<void()> ready_;
};

}  // namespace tarnbeck::cloud
