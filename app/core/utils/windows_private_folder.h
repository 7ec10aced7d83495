#pragma once

#include <string>

namespace nimbra {

// Windows' counterpart of a folder's 0700: a protected DACL (nothing inherited from the
// folders above) that grants full control to the current user and to SYSTEM (the system
// itself, as root passes 0700 on Linux) and that every file and folder made inside
// inherits. The profile's own folders are private already, but a data folder chosen with
// --data-dir may lie where every user can read (a second drive's root lets all
// authenticated users in). Free of Qt, so the Windows tree tests it under Wine.

// Creates the folder (and its parents) and gives it that DACL unless it has it already
// (setting it walks every file inside); false when either fails.
bool makeWindowsFolderPrivate(const std::wstring &folder);

// Whether the folder's DACL is exactly that one.
bool windowsFolderIsPrivate(const std::wstring &folder);

}  // namespace nimbra
