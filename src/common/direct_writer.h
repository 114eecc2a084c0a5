// The writer of the reports and the import's output: blocks written with
// direct I/O by a thread of the writer's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "common/queue.h"

namespace common {

// Appends to a file that is written once, front to back, and synced. A
// regular file that takes direct I/O gets the bytes in aligned blocks of
// BUFFER_BYTES that bypass the page cache, written by a thread of the
// writer's own while the next block fills, and its last, partial block
// through the page cache; anything else, or a file that refuses a direct
// write, gets them as they come. Since the bytes must reach the device
// before the sync returns either way, going direct only saves allocating
// and filling a page cache's worth of them: measured on a VM, 800 MiB
// written and synced took 0.55-0.61 s direct and 1.6-1.8 s through the page
// cache, whose fresh pages are slow to come by there. Does not own the
// descriptor; leaves its flags as it found them once finished.
//
// A writer given an offset fills the file from there on with positioned
// writes, so that several writers (in several processes) can each fill
// their own part of one file. The bytes before the first aligned offset go
// through the page cache like the last block: the block that two
// neighbouring parts share is then never written direct by either.
class DirectWriter {
 public:
  // Direct writes move whole blocks from aligned memory; 4096 bytes is a
  // multiple of the logical block size of common devices.
  static constexpr std::size_t ALIGN = 4096;
  static constexpr std::size_t BUFFER_BYTES = std::size_t{1} << 20;

  // Appends at the descriptor's position, which ends past the bytes.
  explicit DirectWriter(int fd);
  // Writes from file offset `at` on; the descriptor's position stays.
  DirectWriter(int fd, std::uint64_t at);
  // Appends every byte as it comes, never direct: for a descriptor the
  // process was handed (a redirected standard output). Its flags belong to
  // every process that shares it, and direct mode set on it, even for a
  // while, would make their own writes fail.
  struct Shared {};
  DirectWriter(int fd, Shared);
  // Stops the writing thread. Bytes appended since finish() are dropped:
  // a caller that leaves without finish() abandons the file.
  ~DirectWriter();
  DirectWriter(const DirectWriter&) = delete;
  DirectWriter& operator=(const DirectWriter&) = delete;
  [[nodiscard]] int fd() const { return fd_; }
  // Fails with the first error of any earlier write.
  [[nodiscard]] Result<void> append(std::string_view bytes);
  // Writes what is still buffered and waits for every write; the file holds
  // every byte after it.
  [[nodiscard]] Result<void> finish();

 private:
  struct Free {
    void operator()(char* p) const;
  };
  struct Block {
    std::unique_ptr<char, Free> data;
    std::size_t size = 0;
    bool cached = false;           // written through the page cache: the head or the last block
    std::optional<Error> failure;  // set by the thread that wrote it
  };
  DirectWriter(int fd, std::optional<std::uint64_t> at);
  // The writing thread: writes the blocks it is given in order and hands
  // each back.
  void write_blocks();
  // Writes without the thread: where direct writes were never set up.
  [[nodiscard]] Result<void> write_through(std::string_view bytes);
  // Gives the filled block to the writing thread and takes back the free
  // one, with the failure of the write that used it.
  [[nodiscard]] Result<void> hand_over();
  void stop();

  int fd_;
  bool positioned_;   // given an offset: positioned writes only
  std::uint64_t at_ = 0;  // where the next block goes; the thread's while it runs
  bool direct_ = false;
  std::optional<Error> failure_;  // the first failure seen, which every later call returns
  Block current_;
  std::size_t limit_ = BUFFER_BYTES;  // what current_ takes before it is handed over
  BoundedQueue<Block> filled_{2};
  BoundedQueue<Block> free_{2};
  std::jthread writer_;
};

}  // namespace common
