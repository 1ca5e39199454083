// Where the settings file lives on a POSIX host: one rule for the library
// (its platform maps bare names with it) and for the talvo tool, so that
// the tool names the very file the library reads and writes.
#pragma once

#include <cstddef>

namespace tlv::profile {

// A bare name is looked up in $XDG_CONFIG_HOME/talvo, or ~/.config/talvo
// when XDG_CONFIG_HOME is unset, empty or relative (a relative one is
// ignored, as the base directory rules say); the home folder is $HOME, or
// the user's entry in the password database when HOME is unset or empty.
// The folder is created when missing.  A name holding '/' is taken as it
// is.  Writes the path into out (size bytes); 0 when there is no folder to
// be had or the path does not fit.
int SettingsPath(const char* file, char* out, std::size_t size);

}  // namespace tlv::profile
