// How help texts name this platform's default data folder, as a literal so the command tables that
// quote it stay compile-time constants.
#pragma once

#ifdef _WIN32
#define PELK_DEFAULT_DATA_FOLDER_TEXT "%LOCALAPPDATA%\\pelk"
#else
#define PELK_DEFAULT_DATA_FOLDER_TEXT "$XDG_DATA_HOME/pelk, else ~/.local/share/pelk"
#endif
