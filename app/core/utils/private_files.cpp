#include "core/utils/private_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#if defined(Q_OS_WIN)
#include "core/utils/windows_private_folder.h"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace nimbra {

void keepNewFilesPrivate() {
#if !defined(Q_OS_WIN)
    ::umask(077);
#endif
}

bool makePrivateFolder(const QString &path) {
    if (path.isEmpty() || !QDir().mkpath(path)) return false;
#if defined(Q_OS_WIN)
    // An owner-only DACL that whatever is made inside inherits.
    return makeWindowsFolderPrivate(QDir::toNativeSeparators(QDir(path).absolutePath()).toStdWString());
#else
    // A folder from an earlier version may have been made for everyone to read.
    if (::chmod(QFile::encodeName(path).constData(), 0700) != 0) return false;
    return true;
#endif
}

bool isOwnRealFolder(const QString &path) {
    if (path.isEmpty()) return false;
#if defined(Q_OS_WIN)
    const QFileInfo info(path);
    return info.isDir() && !info.isSymLink() && !info.isJunction();
#else
    // lstat: a link is itself, never the folder it points at.
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0) return false;
    return S_ISDIR(status.st_mode) && status.st_uid == ::geteuid();
#endif
}

}  // namespace nimbra
