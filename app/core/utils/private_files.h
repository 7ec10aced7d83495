#pragma once

#include <QString>

namespace nimbra {

// Every file and folder this process creates from now on is its user's alone (umask 077),
// whatever umask it was started with: preferences, secure storage, logs, caches and rule
// sets all hold what the user does and whom they pay. Nothing on Windows, where the
// folders under the user's profile keep others out.
void keepNewFilesPrivate();

// Creates the folder (and its parents) and makes it the user's alone (0700), an existing
// one included; false when it cannot be made.
bool makePrivateFolder(const QString &path);

}  // namespace nimbra
