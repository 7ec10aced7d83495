#pragma once

#include <QString>

namespace nimbra {

// Every file and folder this process creates from now on is its user's alone (umask 077),
// whatever umask it was started with: preferences, secure storage, logs, caches and rule
// sets all hold what the user does and whom they pay. Nothing on Windows, where a file
// takes its permissions from its folder: the data folder's own (makePrivateFolder), and
// elsewhere the profile's folders (temporary files included), which keep others out.
void keepNewFilesPrivate();

// Creates the folder (and its parents) and makes it the user's alone, an existing one
// included: 0700, or on Windows an owner-only DACL that everything inside inherits
// (windows_private_folder.h); false when it cannot be made.
bool makePrivateFolder(const QString &path);

// True when `path` is a folder itself (not a link to one) that belongs to this process's
// user: one in a shared folder (the temporary folder) that anyone could have put there
// first is refused before anything is written into it or removed from it. On Windows
// every existing real folder counts, the user's temporary folder being the user's alone.
bool isOwnRealFolder(const QString &path);

}  // namespace nimbra
