// The job's two input files: their names, how they are opened, and how a
// byte offset in one becomes the line number that messages name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/file.h"

namespace job {

inline constexpr std::string_view BALANCES_CSV = "balances.csv";
inline constexpr std::string_view TRANSACTIONS_CSV = "transactions.csv";

// Opens a job input for reading. Anything but a regular file (a FIFO, a
// device) is refused with "input file {path} is not a regular file", and a
// FIFO is refused without waiting for a writer.
[[nodiscard]] common::Result<common::File> open_input_file(const std::filesystem::path& path);

// The size of the regular file at `path`, for a progress line's share of the
// work done; 0 when it is not known (no such file, or not a regular file).
[[nodiscard]] std::uint64_t input_size(const std::filesystem::path& path);

// 1-based line number of byte `offset` of the file: one more than the line
// feeds before it. Reads the file up to `offset`, so only error paths and
// end-of-run messages call it.
[[nodiscard]] common::Result<std::uint64_t> line_at(const std::filesystem::path& path, std::uint64_t offset);

// line_at as a message shows it: the number, or "?" when the file cannot be
// read again.
[[nodiscard]] std::string line_text(const std::filesystem::path& path, std::uint64_t offset);

}  // namespace job
