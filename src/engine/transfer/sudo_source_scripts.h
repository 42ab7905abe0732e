// What root runs to stage a source for a login user who may not read it: the copy into the
// staging folder, the links in it led where they lead in the source, and the hand-over of the
// copy to the login user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/files/stdin_guard.h"

namespace pelk::transfer {

// Leads every link of the staged copy `staged` of the folder `source` where the link leads from
// its place in the source, as a copy that follows links finds it there: a link into the source's
// tree leads to the staged entry, one out of it to a copy root makes in `outside` (each place once,
// its own links led the same way), one that leads nowhere to a name nothing holds. A link to a
// folder above it so stays a loop the walk sees. For a source that is no folder it does nothing.
// The names of `outside` are its own: "N" a copy, ".N" the source path it was made from.
std::string lead_links_script(const std::string& source, const std::string& staged, const std::string& outside);

// Gives the staged copy (every path of `roots`) to the login user. chown clears setuid and setgid
// on files, so the entries that carry them are noted first (beside the slot, where no source name
// can land) and get them back afterwards. Root reads a file of mode 0000 or 0200 and lists a
// folder of mode 0300, its owner may not: such entries get the owner bits they lack (read; for a
// folder also write and search), and the lists of what got which bit are printed, NUL-separated,
// each after its letter ("r", "w", "x"), so the copy can report the source's own bits. The staging
// folder is the login user's alone, who may run anything as root. An empty list runs no chmod: GNU
// xargs would run one without a file, which fails.
std::string hand_over_script(const std::vector<std::string>& roots, const std::string& slot, std::uint32_t uid,
                             std::uint32_t gid);

// The first token (NUL-ended) of what the staging prints when it made a shadow.
inline constexpr std::string_view kShadowMark = "shadow";

// What root runs to stage `source` at `staged` as a shadow, where the host has perl: the folders,
// links and special files (as named pipes) as they stand, each file as a placeholder of its size,
// bits and times, without its content (shadow_fill_script gives the content of those a copy
// reads). Folders are the login user's (`uid`, `gid`), with the owner bits they lack added and
// printed after kShadowMark as hand_over_script prints them; placeholders stay root's until filled.
// `link_times`: links keep their own times too (a copy that takes links as links reads them).
// Without perl, or without `shadow`: `cp -RHp` (or `-RPp` with `link_times`) and hand_over_script,
// as a full copy. `with_links` (shell text) runs after it when the copy may hold links: after the
// full copy always, after a shadow only when perl made one.
// With `list_max` (a shadow only): a source folder that holds only folders and regular files, whose
// listing fits in `list_max` bytes, is listed instead: only `staged` itself is made (the source's
// bits and times, printed after kListedMark as a shadow's folders are), then kListingMark and the
// tree's records as tree_listing_script prints them (below `source`), for the walk to take; the
// files the copy reads come later from listed_fill_script. Anything else takes the shadow.
//
// `there` says what stands where the source goes, for a listing to fill in at once the files the
// copy is sure to read (their paths below the source follow kFilledMark, each NUL-ended).
struct StandingThere {
  // On the source's host, as root finds it: a file there of another size, or none, is read (what
  // stands is compared by content, sudo_survey.h).
  std::string path;
  // Else the regular files standing there, each "PATH\0SIZE SECONDS\0" (PATH below the target):
  // a file of the source without the same size and time there is read. Sent on standard input and
  // taken whole before anything is made, refused as stdin_guard.h refuses content (its length
  // checked, and its digest where perl has Digest::SHA).
  std::string records;
};
std::string shadow_tree_script(const std::string& source, const std::string& staged, const std::string& slot,
                               std::uint32_t uid, std::uint32_t gid, bool link_times, bool shadow = true,
                               const std::string& with_links = {}, std::size_t list_max = 0,
                               const StandingThere& there = {});

// The first token (NUL-ended) of what the staging prints when it listed the source instead, the
// token after which the files it filled in at once follow, and the one after which the listing's
// records follow.
inline constexpr std::string_view kListedMark = "listed";
inline constexpr std::string_view kListingMark = "list";
inline constexpr std::string_view kFilledMark = "filled";

// Fills in, as root, files of a listed source (`staged` holds only its top folder): standard input
// holds their paths below `source` (each starting with a slash and ended by a NUL byte), exactly
// `expect`; each is made at the same path below `staged` with the folders above it (the login
// user's, 0700), the content, bits and times of the regular file it names in the source, and goes
// to the login user. A path that names no regular file there is passed over. Prints "r", NUL, and,
// NUL-ended, each file made that got the owner's read bit it lacked.
std::string listed_fill_script(const std::string& source, const std::string& staged, std::uint32_t uid,
                               std::uint32_t gid, const StdinExpect& expect);

// Fills placeholders of the shadow `staged` of `source` with their content, as root: standard input
// holds paths below the shadow, each ended by a NUL byte, as a walk of it names them (a link
// there leads to what it names); each placeholder gets the content of its file in the source and
// goes to the login user, keeping its bits and times. Prints "r", NUL, and, NUL-ended, each path
// (as given and as it resolves) that got the owner's read bit it lacked.
std::string shadow_fill_script(const std::string& source, const std::string& staged, std::uint32_t uid,
                               std::uint32_t gid);

}  // namespace pelk::transfer
