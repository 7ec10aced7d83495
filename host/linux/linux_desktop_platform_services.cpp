/*
 * Supplies the services that need widgets: program icons and the open and save dialogs, each
 * returning none when haveGui() finds no QApplication. iconPngBase64 tries its icon sources in
 * order, draws each through renderIcon into a 48-pixel square and answers with the first one that
 * also encodes as PNG, in base64. desktopEntryIcon turns a desktop entry's Icon value into an
 * icon. fromPath and toPath carry paths between std::string and QString.
 */
#include "linux_desktop_platform_services.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QMimeDatabase>
#include <QPainter>
#include <QPixmap>
#include <QStandardPaths>

#include <functional>

namespace nimbra::host {

namespace {

// qobject_cast yields null both when there is no application object and when it is only a
// QCoreApplication or QGuiApplication, so widget code runs only under a real QApplication.
bool haveGui() { return qobject_cast<QApplication *>(QCoreApplication::instance()) != nullptr; }

// The icon drawn into a transparent square of kIconSize at device pixel ratio 1, scaled
// to fit when the icon only comes smaller or larger; a null image when nothing renders.
QImage renderIcon(const QIcon &icon) {
    constexpr int size = LinuxDesktopPlatformServices::kIconSize;
    if (icon.isNull()) return {};
    const QPixmap pixmap = icon.pixmap(QSize(size, size), 1.0);
    if (pixmap.isNull() || pixmap.width() <= 0 || pixmap.height() <= 0) return {};
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(1.0);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // A 32x16 pixmap fits as 48x24 and goes to (0,12), leaving transparent bands above and below;
    // a 32x32 one grows to fill the square.
    const QSize fitted = pixmap.size().scaled(size, size, Qt::KeepAspectRatio);
    const QRect target(QPoint((size - fitted.width()) / 2, (size - fitted.height()) / 2), fitted);
    painter.drawPixmap(target, pixmap);
    painter.end();
    return image;
}

// QFile's decodeName and encodeName use the file-system encoding, so a path that is not valid
// UTF-8 keeps its bytes through the round trip.
QString fromPath(const std::string &path) { return QFile::decodeName(QByteArray::fromStdString(path)); }
std::string toPath(const QString &path) { return QFile::encodeName(path).toStdString(); }

}  // namespace

QIcon desktopEntryIcon(const QString &icon) {
    if (icon.isEmpty()) return {};
    if (QDir::isAbsolutePath(icon)) return QFileInfo(icon).isFile() ? QIcon(icon) : QIcon();
    QIcon themed = QIcon::fromTheme(icon);
    if (!themed.isNull()) return themed;
    // Older entries name the file ("app.png"); the theme knows it without the suffix,
    // and some only install it into the legacy pixmaps folder.
    static const QStringList suffixes = {QStringLiteral(".png"), QStringLiteral(".svg"), QStringLiteral(".xpm")};
    QString stem = icon;
    for (const QString &suffix : suffixes) {
        if (icon.endsWith(suffix)) {
            // "app.png" becomes "app"; a name without a listed suffix keeps stem equal to icon.
            stem.chop(suffix.size());
            themed = QIcon::fromTheme(stem);
            if (!themed.isNull()) return themed;
        }
    }
    for (const QString &dataDir : xdgDataDirs()) {
        const QString base = dataDir + QStringLiteral("/pixmaps/");
        // Only a name that came with a suffix is tried verbatim. Then every suffix is tried on the
        // stem, so "app" finds pixmaps/app.png, app.svg or app.xpm, in that order, in each data
        // dir.
        if (stem != icon && QFileInfo(base + icon).isFile()) return QIcon(base + icon);
        for (const QString &suffix : suffixes) {
            if (QFileInfo(base + stem + suffix).isFile()) return QIcon(base + stem + suffix);
        }
    }
    return {};
}

// The lambdas run only when reached, so the desktop-entry lookup and the MIME lookups happen only
// after the earlier sources have failed.
std::optional<std::string> LinuxDesktopPlatformServices::iconPngBase64(const std::string &path) {
    if (!haveGui()) return std::nullopt;
    const QString file = fromPath(path);
    // First what the program's own entry names, then the theme's icon for the kind of
    // file, then the generic program icon.
    const std::vector<std::function<QIcon()>> candidates = {
        [&] {
            const auto entry = desktopEntry(path);
            return entry ? desktopEntryIcon(entry->icon) : QIcon();
        },
        [&] { return QIcon::fromTheme(QMimeDatabase().mimeTypeForFile(file).iconName()); },
        [&] { return QIcon::fromTheme(QMimeDatabase().mimeTypeForFile(file).genericIconName()); },
        [] { return QIcon::fromTheme(QStringLiteral("application-x-executable")); },
    };
    // A source whose icon is null, renders empty or fails to encode does not end the search; the
    // next one is tried.
    for (const auto &candidate : candidates) {
        const QImage image = renderIcon(candidate());
        if (image.isNull()) continue;
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        if (!image.save(&buffer, "PNG") || png.isEmpty()) continue;
        return png.toBase64().toStdString();
    }
    return std::nullopt;
}

std::optional<std::string> LinuxDesktopPlatformServices::pickExecutable() {
    if (!haveGui()) return std::nullopt;
    QFileDialog dialog(QApplication::activeWindow(), QStringLiteral("Choose an application"), QDir::homePath());
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilter(QStringLiteral("Applications (*)"));
    // Linux programs carry no suffix to filter by; the execute bit is what marks them.
    dialog.setFilter(QDir::AllDirs | QDir::Files | QDir::Executable | QDir::NoDotAndDotDot);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty()) return std::nullopt;
    // A typed name bypasses the view's filter, so the choice is checked again.
    const QFileInfo info(chosen.first());
    // A directory also carries the execute bit, which isFile rules out.
    if (!info.isFile() || !info.isExecutable()) return std::nullopt;
    return toPath(info.absoluteFilePath());
}

std::optional<std::string> LinuxDesktopPlatformServices::pickSavePath(
    const std::optional<std::string> &suggestedFileName) {
    if (!haveGui()) return std::nullopt;
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // The Documents folder may be unset or absent; home is the fallback.
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) folder = QDir::homePath();
    QFileDialog dialog(QApplication::activeWindow(), QStringLiteral("Save as"), folder);
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilters({QStringLiteral("Text files (*.txt)"), QStringLiteral("All files (*)")});
    // A name typed without a suffix gets ".txt" appended.
    dialog.setDefaultSuffix(QStringLiteral("txt"));
    // Clearing the option keeps the dialog's overwrite confirmation on.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, false);
    if (suggestedFileName) dialog.selectFile(QString::fromStdString(*suggestedFileName));
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    // An empty selection is treated like a cancel.
    if (chosen.isEmpty() || chosen.first().isEmpty()) return std::nullopt;
    return toPath(chosen.first());
}

}  // namespace nimbra::host
