// Shell completions for bash, zsh and fish, written from the command tree
// (cli::command_tree), so that they offer exactly the commands and options
// the parser accepts.
#pragma once

#include <string>

#include "main/cli.h"

namespace completion {

// A script for bash-completion: sourced, it completes `program.name`.
[[nodiscard]] std::string bash_script(const cli::CommandInfo& program);

// A zsh completion function file (`_NAME` on $fpath, #compdef header).
[[nodiscard]] std::string zsh_script(const cli::CommandInfo& program);

// A fish completion file (`NAME.fish` in a completions directory).
[[nodiscard]] std::string fish_script(const cli::CommandInfo& program);

}  // namespace completion
