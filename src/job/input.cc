/*
 * Opens job inputs, beneath the held directory handle when the path carries one, and answers
 * questions about them. Each line lookup opens the file anew, so calls share no state. A failed
 * open or read travels up as an error until line_text turns it into text.
 */
#include "job/input.h"

#include <sys/stat.h>

#include <algorithm>

namespace job {

// The result shares ownership of the handle, so it outlives input_dir.
InputPath input_file(const InputPath& input_dir, std::string_view name) {
  return InputPath(input_dir / name, input_dir.dir);
}

common::Result<common::File> open_input_file(const InputPath& path) {
  auto file = path.dir ? common::open_input(*path.dir, path.filename(), common::ErrorName::none)
                       : common::open_input(path, common::ErrorName::none);
  if (!file) return file;
  auto regular = common::is_regular_file(*file);
  if (!regular) return std::unexpected(regular.error());
  // Chunks are read at offsets by several readers, which a pipe or a device
  // cannot serve; an endless one (/dev/zero) would never end the job either.
  if (!*regular) return common::fail("input file " + path.string() + " is not a regular file");
  return file;
}

common::Result<std::uint64_t> line_at(const InputPath& path, std::uint64_t offset) {
  auto file = open_input_file(path);
  if (!file) return std::unexpected(file.error());
  std::string buf(1 << 16, '\0');
  std::uint64_t line = 1;
  std::uint64_t pos = 0;
  while (pos < offset) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), offset - pos));
    auto got = common::pread_full(*file, buf.data(), want, pos);
    if (!got) return std::unexpected(got.error());
    // An offset past the end gets the count up to the end; without this the loop would never
    // finish.
    if (*got == 0) break;
    line += static_cast<std::uint64_t>(std::count(buf.data(), buf.data() + *got, '\n'));
    pos += *got;
  }
  return line;
}

std::string line_text(const InputPath& path, std::uint64_t offset) {
  auto line = line_at(path, offset);
  return line ? std::to_string(*line) : "?";
}

std::uint64_t input_size(const std::filesystem::path& path) {
  auto st = common::stat_path(path, common::ErrorName::none);
  // An empty file also gives 0, so callers cannot tell it from an unknown size.
  if (!st || !S_ISREG(st->st_mode)) return 0;
  return static_cast<std::uint64_t>(st->st_size);
}

}  // namespace job
