// An MD5 taken on a thread of its own. The digest is one serial chain of additions, about a
// tenth of a decode's time; beside the decoding it costs the decode only the copy of the bytes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "md5.h"

namespace tool {

class BackgroundMd5 {
 public:
  BackgroundMd5() = default;
  ~BackgroundMd5();
  BackgroundMd5(const BackgroundMd5&) = delete;
  BackgroundMd5& operator=(const BackgroundMd5&) = delete;

  void update(const void* data, size_t size);
  // Waits for the bytes given so far, then as Md5::finish_hex().
  std::string finish_hex();

 private:
  void hand_over();
  void run();
  void stop();

  media::Md5 md5_;
  std::vector<uint8_t> filling_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<uint8_t>> queue_;
  std::vector<std::vector<uint8_t>> spare_;
  bool closing_ = false;
  bool threaded_ = true;  // false once a thread could not be started: hashed in place then
  std::thread thread_;
};

}  // namespace tool
