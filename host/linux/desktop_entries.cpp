#include "desktop_entries.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>

namespace nimbra::host {

namespace {

// A string value with the key-file escapes (\s \n \t \r \\) undone.
QString unescapeValue(const QString &value) {
    // Walks the value once; a backslash consumes the character after it, so "a\sb" becomes "a b",
    // while a backslash at the very end is copied as is.
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        if (c != u'\\' || i + 1 == value.size()) {
            out += c;
            continue;
        }
        const QChar next = value[++i];
        switch (next.unicode()) {
        case 's': out += u' '; break;
        case 'n': out += u'\n'; break;
        case 't': out += u'\t'; break;
        case 'r': out += u'\r'; break;
        case '\\': out += u'\\'; break;
        // For example "\x" stays the two characters "\x".
        default: out += c; out += next; break;  // unknown escapes are kept as written
        }
    }
    return out;
}

// The Exec line split into words: double quotes group, and inside them a backslash
// escapes the next character; outside them we are lenient and do the same.
QStringList execWords(const QString &exec) {
    QStringList words;
    QString word;
    bool inWord = false;
    bool quoted = false;
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec[i];
        if (quoted) {
            if (c == u'"') {
                quoted = false;
            } else if (c == u'\\' && i + 1 < exec.size()) {
                word += exec[++i];
            } else {
                word += c;
            }
        } else if (c == u' ' || c == u'\t' || c == u'\n') {
            if (inWord) words << word;
            word.clear();
            inWord = false;
        } else {
            inWord = true;
            if (c == u'"') {
                quoted = true;
            } else if (c == u'\\' && i + 1 < exec.size()) {
                word += exec[++i];
            } else {
                word += c;
            }
        }
    }
    if (inWord) words << word;
    return words;
}

// Matches codes such as %f or %U, which are exactly two characters starting with '%'.
bool isFieldCode(const QString &word) { return word.size() == 2 && word[0] == u'%'; }

// Steps over `env [options] [-] [VAR=value...]` (GNU env stops reading options at the
// first other word) and returns the index of the program word.
qsizetype skipEnvPrefix(const QStringList &words, QStringList &expanded) {
    // Example: `env -u X FOO=1 /usr/bin/app %U`. The env word moves i to 1, "-u" takes X and moves
    // it to 3, and "FOO=1" ends the option loop and is skipped by the '=' loop. That leaves i at
    // 4, the program.
    expanded = words;
    qsizetype i = 0;
    // Compares the base name, so /usr/bin/env counts too, and the outer loop steps over chained
    // env words.
    while (i < expanded.size() && QFileInfo(expanded[i]).fileName() == u"env") {
        ++i;
        while (i < expanded.size() && expanded[i].startsWith(u'-')) {
            const QString w = expanded[i];
            if (w == u"--" || w == u"-") {
                ++i;
                break;
            }
            if (w == u"-S" || w == u"--split-string") {
                // Its argument is itself a command line; its words take its place.
                if (i + 1 >= expanded.size()) return expanded.size();
                const QStringList split = execWords(expanded[i + 1]);
                // Example: `env -S "FOO=1 app -x"` becomes env, FOO=1, app, -x; the '=' loop then
                // stops at "app", index 2.
                expanded.remove(i, 2);
                for (qsizetype k = 0; k < split.size(); ++k) expanded.insert(i + k, split[k]);
                break;
            }
            const bool takesArgument = w == u"-u" || w == u"--unset" || w == u"-C" || w == u"--chdir";
            // These options consume the next word as their value, which must not be taken for the
            // program.
            i += takesArgument ? 2 : 1;
        }
        while (i < expanded.size() && expanded[i].contains(u'=')) ++i;
    }
    return i;
}

// Lower is a better witness that the entry launches this very program: a command
// handed a script or a shell snippet ("sh -c ...", "python3 app.py") says less about
// the interpreter than an entry of its own.
enum class MatchRank { Direct = 0, WithArguments = 1 };

// Any word after the program that is neither an option nor a field code counts as an argument.
// "python3 app.py %f" is WithArguments, while "app --new-window %U" is Direct.
MatchRank execRank(const QString &exec) {
    QStringList words;
    const qsizetype program = skipEnvPrefix(execWords(exec), words);
    for (qsizetype i = program + 1; i < words.size(); ++i) {
        const QString &w = words[i];
        if (!w.startsWith(u'-') && !isFieldCode(w)) return MatchRank::WithArguments;
    }
    return MatchRank::Direct;
}

struct ParsedEntry {
    DesktopEntry entry;
    QString exec;
    QString tryExec;
    bool hidden = false;
    bool application = false;
};

// Reads the [Desktop Entry] group. Returns false when the file cannot be read.
bool parseDesktopFile(const QString &file, ParsedEntry &parsed) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return false;
    bool inMain = false;
    while (!f.atEnd()) {
        // Lines are trimmed, so indented keys and blank or comment lines with leading spaces are
        // handled alike.
        const QString line = QString::fromUtf8(f.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(u'#')) continue;
        if (line.startsWith(u'[')) {
            // Only keys in the [Desktop Entry] group count; other groups, such as action groups,
            // are skipped until it appears again.
            inMain = line == u"[Desktop Entry]";
            continue;
        }
        if (!inMain) continue;
        const qsizetype eq = line.indexOf(u'=');
        // Skips lines without '=' and lines whose key would be empty.
        if (eq <= 0) continue;
        const QString key = line.left(eq).trimmed();
        const QString value = unescapeValue(line.mid(eq + 1).trimmed());
        if (key == u"Name") {
            parsed.entry.name = value;
        } else if (key.startsWith(u"Name[") && key.endsWith(u']')) {
            // For the key "Name[de_DE.UTF-8@euro]", mid strips "Name[" and "]"; the code then
            // drops ".UTF-8" and keeps the modifier, giving "de_DE@euro".
            QString locale = key.mid(5, key.size() - 6);
            // A legacy encoding part ("de_DE.UTF-8") is ignored.
            const qsizetype dot = locale.indexOf(u'.');
            if (dot >= 0) {
                const qsizetype at = locale.indexOf(u'@', dot);
                locale = locale.left(dot) + (at >= 0 ? locale.mid(at) : QString());
            }
            parsed.entry.localizedNames.insert(locale, value);
        } else if (key == u"Icon") {
            parsed.entry.icon = value;
        } else if (key == u"Exec") {
            parsed.exec = value;
        } else if (key == u"TryExec") {
            parsed.tryExec = value;
        } else if (key == u"Hidden") {
            // Only the exact text "true" hides the entry.
            parsed.hidden = value == u"true";
        } else if (key == u"Type") {
            // A file without a Type key stays a non-application and is dropped by the index.
            parsed.application = value == u"Application";
        }
    }
    return true;
}

}  // namespace

// "de_DE.UTF-8" is cut to "de_DE" and looked up, then "de" is tried. An empty locale, "C" or
// "POSIX" goes straight to Name, as does an empty localized value.
QString DesktopEntry::nameFor(const QString &localeName) const {
    QString locale = localeName;
    const qsizetype dot = locale.indexOf(u'.');
    if (dot >= 0) locale.truncate(dot);
    if (!locale.isEmpty() && locale != u"C" && locale != u"POSIX") {
        if (const auto it = localizedNames.find(locale); it != localizedNames.end() && !it->isEmpty()) return *it;
        const qsizetype underscore = locale.indexOf(u'_');
        if (underscore > 0) {
            const auto it = localizedNames.find(locale.left(underscore));
            if (it != localizedNames.end() && !it->isEmpty()) return *it;
        }
    }
    return name;
}

// Folders keep their order of precedence, and a folder listed twice after cleanPath is kept only
// the first time.
QStringList xdgDataDirs() {
    QStringList dirs;
    const auto add = [&dirs](const QString &dir) {
        // Relative entries are invalid in the XDG base-directory rules and are skipped.
        if (!dir.isEmpty() && QDir::isAbsolutePath(dir)) {
            const QString clean = QDir::cleanPath(dir);
            if (!dirs.contains(clean)) dirs << clean;
        }
    };
    const QString home = qEnvironmentVariable("XDG_DATA_HOME");
    if (!home.isEmpty() && QDir::isAbsolutePath(home)) {
        add(home);
    } else if (const QString userHome = qEnvironmentVariable("HOME"); !userHome.isEmpty()) {
        add(userHome + QStringLiteral("/.local/share"));
    }
    QString system = qEnvironmentVariable("XDG_DATA_DIRS");
    if (system.isEmpty()) system = QStringLiteral("/usr/local/share:/usr/share");
    for (const QString &dir : system.split(u':', Qt::SkipEmptyParts)) add(dir);
    return dirs;
}

// For the line `"/opt/my app/run" %F` the result is "/opt/my app/run"; "%%" in the program word
// stands for a literal '%'.
QString desktopExecProgram(const QString &exec) {
    QStringList words;
    const qsizetype program = skipEnvPrefix(execWords(exec), words);
    if (program >= words.size()) return {};
    QString word = words[program];
    word.replace(QStringLiteral("%%"), QStringLiteral("%"));
    return word;
}

QString resolveProgram(const QString &program) {
    if (program.isEmpty()) return {};
    QString found;
    if (program.contains(u'/')) {
        // The rules allow only absolute paths or bare names; a relative path would depend
        // on whichever folder the launcher happens to run in.
        if (!QDir::isAbsolutePath(program)) return {};
        found = program;
    } else {
        found = QStandardPaths::findExecutable(program);
        if (found.isEmpty()) return {};
    }
    const QFileInfo info(found);
    // canonicalFilePath is empty for a path that does not exist and resolves symbolic links, so
    // find compares the same form.
    const QString real = info.canonicalFilePath();
    if (real.isEmpty() || !QFileInfo(real).isFile()) return {};
    return real;
}

DesktopEntryIndex::DesktopEntryIndex(const QStringList &dataDirs) {
    QSet<QString> seenIds;
    QHash<QString, MatchRank> ranks;
    for (const QString &dataDir : dataDirs) {
        const QString root = dataDir + QStringLiteral("/applications");
        if (!QFileInfo(root).isDir()) continue;
        QStringList files;
        QDirIterator it(root, {QStringLiteral("*.desktop")}, QDir::Files | QDir::Readable,
                        QDirIterator::Subdirectories | QDirIterator::FollowSymlinks);
        while (it.hasNext()) files << it.next();
        // Sorting gives a fixed order within a folder, which decides which entry wins a tie on
        // equal rank.
        files.sort();
        const QDir rootDir(root);
        for (const QString &file : files) {
            // A file at kde/app.desktop under applications gets the ID "kde-app.desktop".
            const QString id = rootDir.relativeFilePath(file).replace(u'/', u'-');
            // The ID is marked as seen before parsing, so an unreadable, Hidden or non-application
            // file still shadows the same ID in later folders.
            if (seenIds.contains(id)) continue;  // a folder earlier in the list owns this ID
            seenIds.insert(id);
            ParsedEntry parsed;
            if (!parseDesktopFile(file, parsed) || parsed.hidden || !parsed.application) continue;
            parsed.entry.id = id;
            parsed.entry.file = file;
            if (parsed.entry.name.isEmpty()) continue;
            // A lower rank replaces an existing claim on the executable; an equal or higher one
            // leaves the first entry in place.
            const auto offer = [&](const QString &real, MatchRank rank) {
                if (real.isEmpty()) return;
                const auto existing = ranks.find(real);
                if (existing != ranks.end() && *existing <= rank) return;
                ranks.insert(real, rank);
                byExecutable_.insert(real, parsed.entry);
            };
            offer(resolveProgram(desktopExecProgram(parsed.exec)), execRank(parsed.exec));
            // TryExec names the program directly, so it always counts as Direct.
            offer(resolveProgram(parsed.tryExec), MatchRank::Direct);
        }
    }
}

std::optional<DesktopEntry> DesktopEntryIndex::find(const QString &path) const {
    const QString real = QFileInfo(path).canonicalFilePath();
    if (real.isEmpty()) return std::nullopt;
    const auto it = byExecutable_.find(real);
    if (it == byExecutable_.end()) return std::nullopt;
    return *it;
}

const DesktopEntryIndex &DesktopEntryIndex::process() {
    // The index is built from the environment at the first call; later changes to the XDG
    // variables are not seen.
    static const DesktopEntryIndex index(xdgDataDirs());
    return index;
}

}  // namespace nimbra::host
