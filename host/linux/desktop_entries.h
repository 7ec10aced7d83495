#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

namespace nimbra::host {

// What a desktop entry says about the program it launches.
struct DesktopEntry {
    QString id;    // desktop-file ID, e.g. "org.example.App.desktop"
    QString file;  // the .desktop file it came from
    QString name;  // Name
    QHash<QString, QString> localizedNames;  // Name[<locale>] by locale, e.g. "de", "pt_BR"
    QString icon;  // Icon: an absolute file or a theme name; empty when absent

    // Name[lang_COUNTRY], else Name[lang] of `localeName` ("de_DE", "C"...), else Name.
    QString nameFor(const QString &localeName) const;
};

// The desktop's application entries, keyed by the real path of the executable they
// launch (Exec's program or TryExec). Built once from the XDG data folders.
class DesktopEntryIndex {
public:
    // Scans `<dir>/applications` of each folder, the first folder taking precedence for a
    // desktop-file ID (as the XDG menu rules say; a Hidden entry hides lower ones).
    explicit DesktopEntryIndex(const QStringList &dataDirs);

    // The entry that launches the executable at `path` (compared after resolving
    // symbolic links), or none.
    std::optional<DesktopEntry> find(const QString &path) const;
    qsizetype size() const { return byExecutable_.size(); }

    // The process's index over $XDG_DATA_HOME and $XDG_DATA_DIRS, built on first use.
    static const DesktopEntryIndex &process();

private:
    QHash<QString, DesktopEntry> byExecutable_;
};

// $XDG_DATA_HOME (default ~/.local/share) then $XDG_DATA_DIRS (default
// /usr/local/share:/usr/share); relative entries are ignored, as the XDG base-directory rules say.
QStringList xdgDataDirs();

// The program an Exec line runs: its first word with the desktop-entry quoting undone,
// past an `env [options] VAR=value...` prefix. Empty when the line has none.
QString desktopExecProgram(const QString &exec);

// The real path of the executable a program word names: an absolute path as is, a bare
// name looked up in PATH; empty when it does not exist.
QString resolveProgram(const QString &program);

}  // namespace nimbra::host
