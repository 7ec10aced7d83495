#include "core/utils/private_files.h"

#include <QDir>
#include <QFile>

#if !defined(Q_OS_WIN)
#include <sys/stat.h>
#endif

namespace nimbra {

void keepNewFilesPrivate() {
#if !defined(Q_OS_WIN)
    ::umask(077);
#endif
}

bool makePrivateFolder(const QString &path) {
    if (path.isEmpty() || !QDir().mkpath(path)) return false;
#if !defined(Q_OS_WIN)
    // A folder from an earlier version may have been made for everyone to read.
    if (::chmod(QFile::encodeName(path).constData(), 0700) != 0) return false;
#endif
    return true;
}

}  // namespace nimbra
