// Shell text shared by the copy's remote scripts (run by `sh` on the host, as the login user or as
// root): how a finished file or link is put under its final name, and how what a copy built goes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pelk::transfer {

// "CCYYMMDDhhmm.SS" in UTC, the form `touch -t` takes everywhere (read with TZ=UTC0).
std::string touch_stamp(std::uint32_t secs);

// Defines `pelk_mv FROM NAME`: moves FROM over NAME, replacing a file or a link there, never
// moving into a folder that NAME is or that a link under NAME points to. GNU mv -T does it in one
// step; elsewhere a link in the way is removed first and a folder is refused ("NAME: is a
// directory").
inline constexpr std::string_view kReplaceNameFunction =
    "pelk_mv() { if mv -fT -- \"$1\" \"$2\" 2>/dev/null; then return 0; fi; if [ -L \"$2\" ]; then rm -f -- \"$2\" "
    "|| return 1; elif [ -d \"$2\" ]; then echo \"$2: is a directory\" >&2; return 1; fi; mv -f -- \"$1\" \"$2\"; }; ";

// Gives the owner read, write and search on the folder `quoted` (shell text) names and on every
// folder below it, each before it is entered (chmod -R changes a folder before it reads it), so
// that rm -rf can take what they hold: a copied folder of 0555 keeps its entries even from its
// owner. A link there is left as it is, never followed.
inline std::string writable_folders(const std::string& quoted) {
  return "{ [ -L " + quoted + " ] || chmod -R u+rwx -- " + quoted + " 2>/dev/null; }; ";
}

// Removes what a copy built at `quoted` (shell text naming a staging folder or a partial file) with
// all it holds; where rm -rf alone cannot, its folders are made writable first.
inline std::string remove_built(const std::string& quoted) {
  return "{ rm -rf -- " + quoted + " 2>/dev/null || { " + writable_folders(quoted) + "rm -rf -- " + quoted + "; }; }";
}

}  // namespace pelk::transfer
