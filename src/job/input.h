// The job's two input files: their names, how they are opened, and how a
// byte offset in one becomes the line number that messages name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/file.h"

namespace job {

inline constexpr std::string_view BALANCES_CSV = "balances.csv";
inline constexpr std::string_view TRANSACTIONS_CSV = "transactions.csv";

// A job input's path, as messages name it, and the job's input directory
// when the run holds it open: the file is then opened beneath that handle
// by its name, so that whatever later becomes of the path (a directory
// swapped for a link) the run reads the files of the directory it opened.
// A plain path converts to an input opened by its path. For the input
// directory itself, `dir` is its own handle.
struct InputPath : std::filesystem::path {
  InputPath() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): a path is an input opened by path
  InputPath(std::filesystem::path where) : std::filesystem::path(std::move(where)) {}
  InputPath(std::filesystem::path where, std::shared_ptr<const common::Dir> held)
      : std::filesystem::path(std::move(where)), dir(std::move(held)) {}
  std::shared_ptr<const common::Dir> dir;
};

// The input `name` (balances.csv, transactions.csv) of the directory
// `input_dir`, opened beneath the same handle.
[[nodiscard]] InputPath input_file(const InputPath& input_dir, std::string_view name);

// Opens a job input for reading. Anything but a regular file (a FIFO, a
// device) is refused with "input file {path} is not a regular file", and a
// FIFO is refused without waiting for a writer.
[[nodiscard]] common::Result<common::File> open_input_file(const InputPath& path);

// The size of the regular file at `path`, for a progress line's share of the
// work done; 0 when it is not known (no such file, or not a regular file).
[[nodiscard]] std::uint64_t input_size(const std::filesystem::path& path);

// 1-based line number of byte `offset` of the file: one more than the line
// feeds before it. Reads the file up to `offset`, so only error paths and
// end-of-run messages call it.
[[nodiscard]] common::Result<std::uint64_t> line_at(const InputPath& path, std::uint64_t offset);

// line_at as a message shows it: the number, or "?" when the file cannot be
// read again.
[[nodiscard]] std::string line_text(const InputPath& path, std::uint64_t offset);

}  // namespace job
