// tallyvex-completions: writes the shell completions of tallyvex-core,
// generated from its command definition, into OUT_DIR under the names each
// shell looks for:
//
//   tallyvex-completions OUT_DIR
//
//   OUT_DIR/tallyvex-core        bash (share/bash-completion/completions/)
//   OUT_DIR/_tallyvex-core       zsh  (share/zsh/vendor-completions/)
//   OUT_DIR/tallyvex-core.fish   fish (share/fish/vendor_completions.d/)
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "main/cli.h"
#include "main/completion.h"

namespace {

bool write(const std::filesystem::path& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tallyvex-completions OUT_DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const cli::CommandInfo tree = cli::command_tree();
  const std::string name = tree.name;
  for (const auto& [file, text] : {std::pair{name, completion::bash_script(tree)},
                                   std::pair{"_" + name, completion::zsh_script(tree)},
                                   std::pair{name + ".fish", completion::fish_script(tree)}}) {
    if (!write(dir / file, text)) {
      std::perror((dir / file).c_str());
      return 1;
    }
  }
  return 0;
}
