#pragma once

// The environment of the Linux host tests, made before main: GIO chooses its settings
// back end and the desktop entries are indexed once per process, so both have to see the
// temporary folders from the start.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

#include <cstdlib>
#include <stdexcept>

namespace nimbra::test {

// A child run of the test binary (see runChild) keeps the environment it was given.
inline constexpr char kChildCaseVariable[] = "NIMBRA_HOST_LINUX_CHILD";

class LinuxTestEnvironment {
public:
    QTemporaryDir root;

    QString dataHome() const { return root.filePath(QStringLiteral("data")); }
    QString configHome() const { return root.filePath(QStringLiteral("config")); }
    // Programs live in a folder with a blank, so that Exec lines need their quoting.
    QString binDir() const { return root.filePath(QStringLiteral("my programs")); }
    QString program(const QString &name) const { return binDir() + u'/' + name; }
    QString iconFile(const QString &name) const { return root.filePath(QStringLiteral("icons/") + name); }

    // Copies of /bin/cat: named by a desktop entry, left without one, and two whose
    // entries name an icon file and a theme icon.
    QString namedCat() const { return program(QStringLiteral("nimbra-cat")); }
    QString plainCat() const { return program(QStringLiteral("plain-cat")); }
    QString fileIconApp() const { return program(QStringLiteral("file-icon-app")); }
    QString themeIconApp() const { return program(QStringLiteral("theme-icon-app")); }

    static LinuxTestEnvironment &instance() {
        static LinuxTestEnvironment environment;
        return environment;
    }

private:
    LinuxTestEnvironment() {
        if (!root.isValid()) throw std::runtime_error("no temporary folder");
        if (!qEnvironmentVariableIsSet(kChildCaseVariable)) {
            qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome()));
            qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome()));
            qputenv("GSETTINGS_BACKEND", "keyfile");
        }
        QDir().mkpath(binDir());
        QDir().mkpath(dataHome() + QStringLiteral("/applications"));
        QDir().mkpath(root.filePath(QStringLiteral("icons")));
        for (const QString &copy : {namedCat(), plainCat(), fileIconApp(), themeIconApp()}) {
            if (!QFile::copy(QStringLiteral("/bin/cat"), copy) ||
                !QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                 QFile::ReadGroup | QFile::ExeGroup))
                throw std::runtime_error("cannot copy /bin/cat");
        }
        writeEntry(QStringLiteral("nimbra-cat.desktop"),
                   "[Desktop Entry]\nType=Application\nName=Nimbra Test Cat\nName[de]=Nimbra Testkatze\n"
                   "Exec=env LANG=C \"" + QFile::encodeName(namedCat()) + "\" %F\n");
        writeEntry(QStringLiteral("file-icon-app.desktop"),
                   "[Desktop Entry]\nType=Application\nName=File Icon App\nExec=\"" +
                       QFile::encodeName(fileIconApp()) + "\"\nIcon=" +
                       QFile::encodeName(iconFile(QStringLiteral("blue.png"))) + "\n");
        writeEntry(QStringLiteral("theme-icon-app.desktop"),
                   "[Desktop Entry]\nType=Application\nName=Theme Icon App\nExec=\"" +
                       QFile::encodeName(themeIconApp()) + "\" %U\nIcon=nimbra-test-green\n");
    }

    void writeEntry(const QString &name, const QByteArray &content) const {
        QFile file(dataHome() + QStringLiteral("/applications/") + name);
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            throw std::runtime_error("cannot write a desktop entry");
    }
};

// Made during static initialisation, before the test's main touches GIO or the index.
inline const bool kLinuxTestEnvironmentReady = (LinuxTestEnvironment::instance(), true);

}  // namespace nimbra::test
