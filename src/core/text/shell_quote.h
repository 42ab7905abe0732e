// Quoting for POSIX shell command lines the program sends to remote hosts: the one quoter
// every command wrapper, job script and file command uses.
#pragma once

#include <string>
#include <string_view>

namespace pelk {

// Returns `word` unchanged when it is non-empty and made only of ASCII letters, digits and
// "-_./=:@%+,"; otherwise wraps it in single quotes, writing each quote inside as '\''.
// A word that starts with "-" stays unquoted and a shell passes it on as it is, so a program
// would read it as an option: callers that pass an outside word as an argument must put "--"
// before it or make a path start with "./".
std::string shell_quote(std::string_view word);

// Like shell_quote, except that "~" becomes "$HOME" (in double quotes) and "~/rest" becomes
// "$HOME"/ followed by the quoted rest, so the remote shell expands the home folder; no other
// tilde form is expanded.
std::string shell_quote_path(std::string_view path);

// "sh -c " and the script as one shell-quoted word: any login shell hands it to sh unchanged.
std::string wrap_in_sh_c(std::string_view script);

}  // namespace pelk
