// Text assembled at compile time and kept as a NUL-terminated array: for
// texts handed to a driver as they are (kernels, shaders) that are written
// once from the pieces their entry points share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// `text` holds the characters and a terminating NUL, so that it converts to
// a `const char*` and sizeof counts the NUL, as for a string literal.
template <std::size_t N>
struct FixedText {
  char text[N];

  [[nodiscard]] constexpr std::string_view view() const { return {text, N - 1}; }
};

// The string that `Build` returns, evaluated at compile time. The string is
// built twice, once for its size and once for its characters: a string made
// at compile time cannot outlive the evaluation that made it.
template <std::string (*Build)()>
[[nodiscard]] constexpr auto fixed_text() {
  constexpr std::size_t size = Build().size();
  FixedText<size + 1> out{};
  const std::string built = Build();
  for (std::size_t i = 0; i < size; ++i) out.text[i] = built[i];
  return out;
}

// `text` with every occurrence of `from` (not empty) replaced by `to`, left
// to right. A plain index loop rather than find: g++ 12 cannot evaluate
// find at compile time once the sanitizers instrument its pointer checks.
[[nodiscard]] constexpr std::string replace_all(std::string_view text, std::string_view from,
                                                std::string_view to) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = 0;
    while (j < from.size() && i + j < text.size() && text[i + j] == from[j]) ++j;
    if (j == from.size()) {
      out.append(to);
      i += from.size();
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

}  // namespace common
