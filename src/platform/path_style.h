// How local paths are spelled on this system, for the texts that could name either a local path
// or a remote one.
#pragma once

namespace pelk {

#ifdef _WIN32
// A local path may begin with a drive letter and a colon ("C:\data", "c:notes.txt"), so a one-letter
// prefix before a colon is a drive, never a host.
inline constexpr bool kDriveLetterPaths = true;
// What a local path adds when it spells out a folder ("C:\work\.", "C:\work\out\").
inline constexpr char kLocalSeparator = '\\';
#else
// Drive letters are a Windows rule: here "g:/tmp/x" names the path /tmp/x on a host saved as "g".
inline constexpr bool kDriveLetterPaths = false;
inline constexpr char kLocalSeparator = '/';
#endif

}  // namespace pelk
