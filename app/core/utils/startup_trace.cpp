#include "core/utils/startup_trace.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

namespace nimbra {

QString startupTracePath() { return QDir::tempPath() + QStringLiteral("/nimbra_startup.log"); }

void startupTrace(const QString &message) noexcept {
    try {
        QFile file(startupTracePath());
        if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) return;
        const QString line = QDateTime::currentDateTime().toString(Qt::ISODateWithMs) + QStringLiteral("  ") +
                             message + QLatin1Char('\n');
        file.write(line.toUtf8());
    } catch (...) {
        // The trace must never be the reason the start fails.
    }
}

}  // namespace nimbra
