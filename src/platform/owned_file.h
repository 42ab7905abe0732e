// Reading a file whose words decide what runs here: an OpenSSH client configuration names commands
// (ProxyCommand) that are started for the user. Like OpenSSH, such a file is taken only when it is
// a regular file that its owner alone can change, and that owner is this user or the system's own
// account (root; on Windows LocalSystem or the administrators): whoever else can write it could
// make this user run anything. Everything is judged on the opened file, and the open never waits.
#pragma once

#include <filesystem>
#include <string>

namespace pelk {

struct OwnedFileRead {
  enum class Outcome {
    Read,        // `bytes` holds the content (the system's null device reads as empty)
    Missing,     // nothing has that name
    NotRegular,  // `why` names what it is: "a folder", "a named pipe", "a socket", ...
    NotOwned,    // `why` says who else can change it: "other users can write to it", ...
    Failed,      // `why` is the system's text
  };
  Outcome outcome = Outcome::Failed;
  std::string bytes;
  std::string why;
};

OwnedFileRead read_owned_file(const std::filesystem::path& path);

}  // namespace pelk
