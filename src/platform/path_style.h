// How local paths are spelled on this system, for the texts that could name either a local path
// or a remote one.
#pragma once

namespace pelk {

// Whether a local path may begin with a drive letter and a colon ("C:\data", "c:notes.txt"). That
// is a Windows rule: here "g:/tmp/x" names the path /tmp/x on a host saved as "g".
inline constexpr bool kDriveLetterPaths = false;

}  // namespace pelk
