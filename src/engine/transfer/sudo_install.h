// The root install of a sudo destination: the script that moves what a copy staged into place as
// root, record by record, from a list it takes whole first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/files/stdin_guard.h"

namespace pelk::transfer {

// How the records are worked through: by one perl process where the host has perl (a few system
// calls a record), else by the shell, which starts several programs a record. Both give every
// record the same result; `Shell` is for the tests that hold the one to the other.
enum class InstallRoad : std::uint8_t { Bulk, Shell };

// Reads "KIND\nSTAGED\nDEST\n" records on standard input: R the folder the user named (made when
// missing, followed when a link), D a folder of the tree (replacing a link, a file or a special
// file in its way, as rsync makes way for a folder), F a file, L a link (each replacing a link in
// its way), then T a folder's own time and U the named folder's time, and X a partial name a run
// now over left (removed with what it holds). "D", "R" and "F" may carry the octal bits a new
// folder or file takes ("F 4755"; a folder's with five digits, "D 00755", so that chmod(1) does not
// keep a setgid bit the folder took from its parent): a folder that stands, a file found the same
// and a regular file replaced (which keeps its owner too) keep their own; the copy's mode goes on
// every file, found the same or not. "T" and "U" carry the time as seconds and as `touch -t` takes
// it in UTC ("T 1500000000 201707140240.00"); only F and L read their staged entry. Prints
// "NEW {dest}", "SAME {dest}" or "ERR {dest}" per F and L record, "MADE {dest}" for a folder it
// made and "ERR {dest}" for one it could not.
// A file or link is made under ".~{run}.pelk-part" beside its name (the run's partial name, which
// a later copy removes once the run is over) and moved over it. The records are taken in whole
// first and must come to `manifest`: a list cut short installs nothing (exit kStdinGuardStatus with
// the stdin guard's marker).
std::string sudo_install_script(std::optional<std::uint32_t> mode, const StdinExpect& manifest, std::string_view run,
                                InstallRoad road = InstallRoad::Bulk);

}  // namespace pelk::transfer
