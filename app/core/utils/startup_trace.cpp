#include "core/utils/startup_trace.h"

#include "core/constants/app_paths.h"

#include <QDateTime>
#include <QFile>

#if defined(Q_OS_WIN)
#include "core/utils/windows_append_file.h"

#include <QDir>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace nimbra {

QString startupTracePath() { return AppPaths::startupTraceFile(); }

void startupTrace(const QString &message) noexcept {
    try {
        const QByteArray line = (QDateTime::currentDateTime().toString(Qt::ISODateWithMs) + QStringLiteral("  ") +
                                 message + QLatin1Char('\n'))
                                    .toUtf8();
#if defined(Q_OS_WIN)
        appendToFileNotFollowingLinks(QDir::toNativeSeparators(startupTracePath()).toStdWString(),
                                      std::string_view(line.constData(), static_cast<std::size_t>(line.size())));
#else
        // In the user's own folder, never through a link planted where the file goes.
        const int fd = ::open(QFile::encodeName(startupTracePath()).constData(),
                              O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return;
        [[maybe_unused]] const ssize_t written = ::write(fd, line.constData(), static_cast<size_t>(line.size()));
        ::close(fd);
#endif
    } catch (...) {
        // The trace must never be the reason the start fails.
    }
}

}  // namespace nimbra
