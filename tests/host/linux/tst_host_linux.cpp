// The Linux platform services through the channel's handler, on the real system: /proc,
// the desktop entries of a temporary XDG data folder, GNOME's proxy settings in a
// keyfile under a temporary XDG config folder.
#include <gio/gio.h>  // before Qt, whose "signals" keyword clashes with GIO's headers

#include "linux_test_environment.h"

#include "common/native_log.h"
#include "common/nimbra_platform_handler.h"
#include "linux/desktop_entries.h"
#include "linux/gnome_proxy.h"
#include "linux/linux_platform_services.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QLocale>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>

using namespace nimbra::host;
using nimbra::test::LinuxTestEnvironment;

namespace {

// Returns the environment singleton that was made during static initialisation, before main.
LinuxTestEnvironment &env() { return LinuxTestEnvironment::instance(); }

// Turns a path into the bytes QFile uses for file names, which is how the services report paths as
// std::string.
std::string utf8(const QString &path) { return QFile::encodeName(path).toStdString(); }

// Builds a method-call argument map with string keys, in the shape the handler's methods read
// their named arguments.
EncodableValue args(std::initializer_list<std::pair<const char *, EncodableValue>> members) {
    EncodableMap map;
    for (const auto &[key, value] : members) map.emplace(EncodableValue(std::string(key)), value);
    return map;
}

// Calls the handler directly with a MethodCall, so neither the messenger nor the codec takes part.
MethodResult call(NimbraPlatformHandler &handler, const std::string &method, EncodableValue arguments = {}) {
    return handler.handle(MethodCall{method, std::move(arguments)});
}

// Records a failure without aborting if the result is not a success. It returns an empty string
// whenever the value is not a string, so later parsing fails visibly.
std::string successText(const MethodResult &result) {
    EXPECT_EQ(result.kind, MethodResult::Kind::Success) << result.errorCode << ": " << result.errorMessage;
    const std::string *text = result.value.getIf<std::string>();
    return text ? *text : std::string();
}

// A program kept running on an open stdin until the test ends.
class RunningChild {
public:
    // The program starts with no arguments. The copies of cat read stdin, so each child keeps
    // running until the destructor closes its input.
    explicit RunningChild(const QString &program) {
        process_.setProgram(program);
        process_.start();
        EXPECT_TRUE(process_.waitForStarted()) << program.toStdString() << ": " << process_.errorString().toStdString();
    }
    ~RunningChild() {
        // Closing stdin gives cat end-of-file so it exits by itself. The kill only happens if it
        // has not finished within QProcess's default wait.
        process_.closeWriteChannel();
        if (!process_.waitForFinished()) process_.kill();
    }
    qint64 pid() const { return process_.processId(); }

private:
    QProcess process_;
};

// The "get_installed_packages" entries by path.
std::map<std::string, nlohmann::json> packagesByPath(NimbraPlatformHandler &handler) {
    const auto list = nlohmann::json::parse(successText(call(handler, "get_installed_packages")));
    std::map<std::string, nlohmann::json> byPath;
    for (const auto &entry : list) {
        EXPECT_TRUE(byPath.emplace(entry.at("package-name").get<std::string>(), entry).second)
            << "listed twice: " << entry.dump();
    }
    return byPath;
}

}  // namespace

TEST(LinuxRunningPrograms, ListsEachExecutableOnceWithItsNameAndSystemFlag) {
    // Two processes of the same executable, so the listing has to merge them into one entry.
    RunningChild named1(env().namedCat());
    RunningChild named2(env().namedCat());
    RunningChild plain(env().plainCat());
    RunningChild system(QStringLiteral("/usr/bin/cat"));

    NimbraPlatformHandler handler(std::make_shared<LinuxPlatformServices>());
    const auto byPath = packagesByPath(handler);
    // The raw text is searched as well, because parsing into JSON objects loses the members' order
    // and the exact serialisation the client expects.
    const std::string text = successText(call(handler, "get_installed_packages"));
    EXPECT_NE(text.find("{\"package-name\":\"" + utf8(env().namedCat()) +
                        "\",\"name\":\"Nimbra Test Cat\",\"is-system-app\":false}"),
              std::string::npos)
        << "members in the client's order: " << text;

    ASSERT_TRUE(byPath.count(utf8(env().namedCat()))) << "the copy started twice is listed";
    const auto &named = byPath.at(utf8(env().namedCat()));
    EXPECT_EQ(named.at("name"), "Nimbra Test Cat") << "the desktop entry's Name";
    EXPECT_EQ(named.at("is-system-app"), false);

    ASSERT_TRUE(byPath.count(utf8(env().plainCat())));
    // plain-cat has no desktop entry, so its name falls back to the executable's file name.
    EXPECT_EQ(byPath.at(utf8(env().plainCat())).at("name"), "plain-cat") << "no entry: the file name";

    ASSERT_TRUE(byPath.count("/usr/bin/cat"));
    EXPECT_EQ(byPath.at("/usr/bin/cat").at("is-system-app"), true);
    EXPECT_EQ(byPath.at("/usr/bin/cat").at("name"), "cat");

    // The test binary itself is a running process. It has to match ownExecutablePath and be absent
    // from the listing.
    const std::string own = utf8(QCoreApplication::applicationFilePath());
    EXPECT_EQ(LinuxPlatformServices().ownExecutablePath(), own);
    EXPECT_FALSE(byPath.count(own)) << "the host itself is left out";
    for (const auto &[path, entry] : byPath) {
        EXPECT_EQ(path.front(), '/') << path;
        EXPECT_EQ(path.find(" (deleted)"), std::string::npos) << path;
    }
}

// For a removed file, the kernel shows /proc/<pid>/exe with " (deleted)" appended.
// processExecutable has to return the path without that suffix.
TEST(LinuxRunningPrograms, ADeletedExecutableIsListedUnderItsFormerPath) {
    QTemporaryDir dir;
    const QString copy = dir.filePath(QStringLiteral("soon-gone"));
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/cat"), copy));
    ASSERT_TRUE(QFile::setPermissions(copy, QFile::ReadOwner | QFile::ExeOwner));
    RunningChild child(copy);
    ASSERT_TRUE(QFile::remove(copy));

    const std::string procDir = "/proc/" + std::to_string(child.pid());
    EXPECT_EQ(processExecutable(procDir), utf8(copy));

    // A file really named "... (deleted)" keeps its name.
    const QString odd = dir.filePath(QStringLiteral("odd (deleted)"));
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/cat"), odd));
    ASSERT_TRUE(QFile::setPermissions(odd, QFile::ReadOwner | QFile::ExeOwner));
    // This file still exists under a name that really ends in " (deleted)", so the suffix is part
    // of the path and must stay.
    RunningChild oddChild(odd);
    EXPECT_EQ(processExecutable("/proc/" + std::to_string(oddChild.pid())), utf8(odd));

    // A /proc entry that does not exist gives nullopt, not an empty path.
    EXPECT_EQ(processExecutable("/proc/no-such-process"), std::nullopt);
}

TEST(LinuxRunningPrograms, SystemFoldersAreTheDistributionsOwn) {
    // Folders count by whole path components from the root. /usr/local is excluded, but
    // "/usr/localized" is not /usr/local, so it stays a system path. "/usrx", "/binary" and
    // "/tmp/usr/bin" are not inside a system folder.
    const std::pair<const char *, bool> cases[] = {
        {"/usr/bin/cat", true},           {"/usr/sbin/sshd", true},
        {"/usr/lib/firefox/firefox", true}, {"/usr/libexec/gvfsd", true},
        {"/usr/games/sl", true},          {"/bin/sh", true},
        {"/sbin/init", true},             {"/lib64/ld-linux-x86-64.so.2", true},
        {"/usr/local/bin/tool", false},   {"/usr/localized/x", true},
        {"/opt/app/app", false},          {"/home/u/.local/bin/app", false},
        {"/usrx/bin/app", false},         {"/tmp/usr/bin/app", false},
        {"/binary", false},
    };
    for (const auto &[path, system] : cases) EXPECT_EQ(isSystemExecutablePath(path), system) << path;
}

// describedName follows the default QLocale. de_DE picks Name[de], French has no entry of its own
// and falls back to Name, and a program without a desktop entry gives nullopt. The saved locale is
// put back before the last check.
TEST(LinuxProgramNames, LocalisedNameFollowsTheCurrentLocale) {
    const QLocale saved;
    LinuxPlatformServices services;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(services.describedName(utf8(env().namedCat())), "Nimbra Testkatze") << "Name[de] for de_DE";
    QLocale::setDefault(QLocale(QLocale::French, QLocale::France));
    EXPECT_EQ(services.describedName(utf8(env().namedCat())), "Nimbra Test Cat");
    QLocale::setDefault(saved);
    EXPECT_EQ(services.describedName(utf8(env().plainCat())), std::nullopt);
}

TEST(LinuxProgramNames, ListIsSortedIgnoringCaseByTheLanguagesRules) {
    // Copies of cat named beyond ASCII; without desktop entries their file names are
    // their names. A byte order would put "Zeta" before the accented names and
    // "Ярлык2" before "ярлык".
    QTemporaryDir dir;
    const QStringList names{QStringLiteral("Zeta"), QStringLiteral("ярлык"), QStringLiteral("Émile"),
                            QStringLiteral("Ярлык2"), QStringLiteral("éclair")};
    std::vector<std::unique_ptr<RunningChild>> children;
    for (const QString &name : names) {
        ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/cat"), dir.filePath(name))) << name.toStdString();
        ASSERT_TRUE(QFile::setPermissions(dir.filePath(name), QFile::ReadOwner | QFile::ExeOwner));
        children.push_back(std::make_unique<RunningChild>(dir.filePath(name)));
    }
    // Makes a fresh handler for each listing, keeps only the copies in dir, and returns their
    // names in the order the listing gives them.
    const auto orderOfCopies = [&] {
        NimbraPlatformHandler handler(std::make_shared<LinuxPlatformServices>());
        std::vector<std::string> order;
        for (const auto &entry : nlohmann::json::parse(successText(call(handler, "get_installed_packages")))) {
            if (QFileInfo(QString::fromStdString(entry.at("package-name").get<std::string>())).path() == dir.path())
                order.push_back(entry.at("name").get<std::string>());
        }
        return order;
    };

    const QLocale saved;
    // Case is ignored in both locales ("éclair" before "Émile", "ярлык" before "Ярлык2"). The
    // language decides which script comes first: Latin under English, Cyrillic under Russian.
    const std::pair<QLocale, std::vector<std::string>> cases[] = {
        {QLocale(QLocale::English, QLocale::UnitedStates), {"éclair", "Émile", "Zeta", "ярлык", "Ярлык2"}},
        {QLocale(QLocale::Russian, QLocale::Russia), {"ярлык", "Ярлык2", "éclair", "Émile", "Zeta"}},
    };
    for (const auto &[locale, expected] : cases) {
        QLocale::setDefault(locale);
        EXPECT_EQ(orderOfCopies(), expected) << locale.name().toStdString();
    }
    QLocale::setDefault(saved);
}

// A chain of two symlinks resolves to the real executable along with its desktop-entry name.
// Comparing the dumps checks the whole object, so any extra member would fail.
TEST(LinuxResolveExecutable, SymlinksResolveMissingFilesAreNull) {
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("link-to-cat"));
    ASSERT_TRUE(QFile::link(env().namedCat(), link));
    const QString chain = dir.filePath(QStringLiteral("link-to-link"));
    ASSERT_TRUE(QFile::link(link, chain));

    NimbraPlatformHandler handler(std::make_shared<LinuxPlatformServices>());
    const auto object = nlohmann::json::parse(successText(call(handler, "resolve_executable", args({{"path", utf8(chain)}}))));
    EXPECT_EQ(object.dump(), nlohmann::json({{"name", "Nimbra Test Cat"}, {"path", utf8(env().namedCat())}}).dump());

    // A missing file, a folder and a relative missing path are not errors: each gives a successful
    // null.
    const char *nulls[] = {"/no/such/file", "/tmp", "relative/missing"};
    for (const char *path : nulls) {
        const MethodResult result = call(handler, "resolve_executable", args({{"path", std::string(path)}}));
        EXPECT_EQ(result.kind, MethodResult::Kind::Success) << path;
        EXPECT_TRUE(result.value.isNull()) << path << " is not a file";
    }
    const QString dangling = dir.filePath(QStringLiteral("dangling"));
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("gone")), dangling));
    EXPECT_TRUE(call(handler, "resolve_executable", args({{"path", utf8(dangling)}})).value.isNull());

    // A path argument that is not a string is the only case here that gives an error result.
    const MethodResult invalid = call(handler, "resolve_executable", args({{"path", 7}}));
    EXPECT_EQ(invalid.errorCode + ": " + invalid.errorMessage, "RESOLVE_ERROR: Invalid path");
}

// desktopExecProgram returns the program an Exec line starts. Quotes are removed and a backslash
// escapes a quote. Field codes and later arguments are ignored. An env wrapper is skipped together
// with its options, an option's argument (such as -u HOME), "--" and VAR=value assignments. With
// -S, the first word of the split string is taken. A line with no program left gives an empty
// string.
TEST(DesktopEntries, ExecLinesYieldTheirProgram) {
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("firefox %u"), QStringLiteral("firefox")},
        {QStringLiteral("\"/opt/My App/bin/app\" --new %U"), QStringLiteral("/opt/My App/bin/app")},
        {QStringLiteral("\"/opt/quote\\\"d/app\""), QStringLiteral("/opt/quote\"d/app")},
        {QStringLiteral("env GDK_BACKEND=x11 FOO=\"a b\" /usr/bin/prog %f"), QStringLiteral("/usr/bin/prog")},
        {QStringLiteral("/usr/bin/env -u HOME -i prog"), QStringLiteral("prog")},
        {QStringLiteral("env -S \"prog --flag\" %f"), QStringLiteral("prog")},
        {QStringLiteral("env -i -- VAR=1 prog"), QStringLiteral("prog")},
        {QStringLiteral("env - VAR=1 -x"), QStringLiteral("-x")},
        {QStringLiteral("  spaced   out "), QStringLiteral("spaced")},
        {QStringLiteral("env FOO=1"), QString()},
        {QString(), QString()},
    };
    for (const auto &[exec, program] : cases) {
        EXPECT_EQ(desktopExecProgram(exec), program) << exec.toStdString();
    }
}

// The index rules on folders the test controls: which entry speaks for an executable.
TEST(DesktopEntries, IndexHonoursPrecedenceHiddenTryExecAndDirectLaunchers) {
    QTemporaryDir dir;
    const QString user = dir.filePath(QStringLiteral("user"));
    const QString system = dir.filePath(QStringLiteral("system"));
    // Writes a minimal application entry into the folder's applications subfolder, with the given
    // lines after the header.
    const auto entry = [](const QString &folder, const QString &file, const QByteArray &body) {
        nimbra::test::writeFile(folder + QStringLiteral("/applications/") + file, "[Desktop Entry]\nType=Application\n" + body);
    };
    const QByteArray cat = QFile::encodeName(env().namedCat());
    const QByteArray plain = QFile::encodeName(env().plainCat());
    const QByteArray icon = QFile::encodeName(env().fileIconApp());
    const QByteArray theme = QFile::encodeName(env().themeIconApp());
    // The same desktop-file ID in both folders: the user's wins.
    entry(system, QStringLiteral("org.example.Cat.desktop"), "Name=System Cat\nExec=\"" + cat + "\"\n");
    entry(user, QStringLiteral("org.example.Cat.desktop"), "Name=User Cat\nExec=\"" + cat + "\"\n");
    // Hidden in the user's folder hides the system's entry of that ID.
    entry(system, QStringLiteral("vendor/hidden.desktop"), "Name=Hidden One\nExec=\"" + plain + "\"\n");
    entry(user, QStringLiteral("vendor-hidden.desktop"), "Name=Hidden One\nHidden=true\n");
    // A script handed to the program names the script's entry only when nothing better does.
    entry(system, QStringLiteral("a-script.desktop"), "Name=Some Script\nExec=\"" + icon + "\" /usr/share/script.txt\n");
    entry(system, QStringLiteral("b-direct.desktop"), "Name=Direct\nExec=\"" + icon + "\" --flag %F\n");
    // TryExec is a witness too; a non-application entry is not.
    entry(system, QStringLiteral("try.desktop"), "Name=Tried\nTryExec=" + theme + "\nExec=launcher-that-does-not-exist\n");
    // Type=Link is skipped despite Exec=cat and a name that sorts first. The "\s" escapes in the
    // next entry decode to spaces.
    entry(system, QStringLiteral("0-link.desktop"), "Name=A Link\nType=Link\nExec=cat\n");
    entry(system, QStringLiteral("escaped.desktop"), "Name=Cat\\sWith\\sEscapes\nExec=cat\n");
    // A file with no group must be skipped without spoiling the index.
    nimbra::test::writeFile(system + QStringLiteral("/applications/broken.desktop"), "garbage without a group\n");

    // Folders are given in precedence order, user first. A folder that does not exist is passed
    // too and must simply contribute nothing.
    const DesktopEntryIndex index({user, system, dir.filePath(QStringLiteral("missing"))});
    const auto name = [&index](const QString &path) {
        const auto found = index.find(path);
        return found ? found->name : QStringLiteral("<none>");
    };
    EXPECT_EQ(name(env().namedCat()), QStringLiteral("User Cat"));
    EXPECT_EQ(name(env().plainCat()), QStringLiteral("<none>"));
    EXPECT_EQ(name(env().fileIconApp()), QStringLiteral("Direct"));
    EXPECT_EQ(name(env().themeIconApp()), QStringLiteral("Tried"));
    // The bare "cat" is resolved through PATH, and paths are compared after resolving to real
    // paths. Both /usr/bin/cat and /bin/cat therefore find the entry with Exec=cat.
    EXPECT_EQ(name(QStringLiteral("/usr/bin/cat")), QStringLiteral("Cat With Escapes")) << "cat through PATH";
    EXPECT_EQ(name(QStringLiteral("/bin/cat")), QStringLiteral("Cat With Escapes")) << "compared by real path";
    EXPECT_EQ(name(QStringLiteral("/no/such")), QStringLiteral("<none>"));
}

// The data home comes first, followed by XDG_DATA_DIRS. Relative and empty entries are dropped, a
// trailing slash is removed and a repeated folder is kept once. A relative home falls back to
// $HOME/.local/share, and unset dirs fall back to /usr/local/share and /usr/share.
TEST(DesktopEntries, DataFoldersFollowTheXdgRules) {
    const QByteArray savedHome = qgetenv("XDG_DATA_HOME");
    const QByteArray savedDirs = qgetenv("XDG_DATA_DIRS");
    qputenv("XDG_DATA_HOME", "/data/home");
    qputenv("XDG_DATA_DIRS", "/one:relative/skipped::/two/:/one");
    EXPECT_EQ(xdgDataDirs(), QStringList({QStringLiteral("/data/home"), QStringLiteral("/one"), QStringLiteral("/two")}));
    qputenv("XDG_DATA_HOME", "not/absolute");
    qunsetenv("XDG_DATA_DIRS");
    EXPECT_EQ(xdgDataDirs(), QStringList({QDir::cleanPath(qEnvironmentVariable("HOME") + QStringLiteral("/.local/share")),
                                          QStringLiteral("/usr/local/share"), QStringLiteral("/usr/share")}));
    qputenv("XDG_DATA_HOME", savedHome);
    // qgetenv gives a null array for an unset variable, so unset is restored as unset rather than
    // as an empty value.
    if (savedDirs.isNull()) qunsetenv("XDG_DATA_DIRS"); else qputenv("XDG_DATA_DIRS", savedDirs);
}

TEST(LinuxNativeLog, LivesInTheUsersDataFolderAndIsServedOverTheChannel) {
    const std::filesystem::path expected =
        std::filesystem::path(utf8(env().dataHome())) / "Nimbra" / "Nimbra VPN" / "windows_native.log";
    // The path also creates its folder, which 591 checks.
    const std::filesystem::path path = linuxNativeLogPath();
    EXPECT_EQ(path, expected);
    EXPECT_TRUE(std::filesystem::is_directory(expected.parent_path()));

    NativeLog::setProcessPath(path);
    NativeLog::process().appendLine("runner: starting");
    NimbraPlatformHandler handler(std::make_shared<LinuxPlatformServices>());
    const std::string tail = successText(call(handler, "get_native_log"));
    // Resetting the process log path after the read keeps later tests from writing into this log.
    NativeLog::setProcessPath({});
    EXPECT_NE(tail.find("  runner: starting\n"), std::string::npos) << tail;

    // Without XDG_DATA_HOME (or with a relative one) the home's ~/.local/share serves.
    QTemporaryDir home;
    const QByteArray savedData = qgetenv("XDG_DATA_HOME");
    const QByteArray savedHome = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_DATA_HOME", "relative/data");
    EXPECT_EQ(linuxNativeLogPath(),
              std::filesystem::path(utf8(home.path())) / ".local/share/Nimbra/Nimbra VPN/windows_native.log");
    // A data folder that cannot be made turns the log off.
    nimbra::test::writeFile(home.filePath(QStringLiteral("file")), "x");
    // A regular file cannot hold the Nimbra folders. The folder cannot be made, so the path comes
    // back empty and logging is off.
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath(QStringLiteral("file"))));
    EXPECT_EQ(linuxNativeLogPath(), std::filesystem::path());
    qputenv("XDG_DATA_HOME", savedData);
    qputenv("HOME", savedHome);
}

namespace {

// Lets unique_ptr drop its GSettings reference with g_object_unref.
struct GSettingsDeleter {
    void operator()(GSettings *settings) const { g_object_unref(settings); }
};
using Settings = std::unique_ptr<GSettings, GSettingsDeleter>;

// Each read uses a fresh GSettings object. The string g_settings_get_string returns is copied and
// then freed with g_free.
std::string stringKey(const char *schema, const char *key) {
    const Settings settings(g_settings_new(schema));
    gchar *value = g_settings_get_string(settings.get(), key);
    std::string text = value;
    g_free(value);
    return text;
}

int intKey(const char *schema, const char *key) {
    const Settings settings(g_settings_new(schema));
    return g_settings_get_int(settings.get(), key);
}

// The strv is null-terminated and freed with g_strfreev after its strings are copied.
std::vector<std::string> ignoreHosts() {
    const Settings settings(g_settings_new("org.gnome.system.proxy"));
    gchar **hosts = g_settings_get_strv(settings.get(), "ignore-hosts");
    std::vector<std::string> list;
    for (gchar **h = hosts; *h; ++h) list.emplace_back(*h);
    g_strfreev(hosts);
    return list;
}

// The mode as the keyfile on disk holds it, read apart from GSettings.
std::string modeOnDisk() {
    const QString file = env().configHome() + QStringLiteral("/glib-2.0/settings/keyfile");
    GKeyFile *keys = g_key_file_new();
    std::string mode;
    if (g_key_file_load_from_file(keys, QFile::encodeName(file).constData(), G_KEY_FILE_NONE, nullptr)) {
        if (gchar *value = g_key_file_get_value(keys, "system/proxy", "mode", nullptr)) {
            mode = value;
            g_free(value);
        }
    }
    g_key_file_free(keys);
    return mode;
}

// The user's own proxy, set the way the desktop's settings panel would.
void setUsersOwnProxy() {
    const Settings proxy(g_settings_new("org.gnome.system.proxy"));
    const Settings http(g_settings_new("org.gnome.system.proxy.http"));
    const gchar *hosts[] = {"*.corp.example", nullptr};
    g_settings_set_string(http.get(), "host", "proxy.corp.example");
    g_settings_set_int(http.get(), "port", 3128);
    g_settings_set_strv(proxy.get(), "ignore-hosts", hosts);
    g_settings_set_string(proxy.get(), "autoconfig-url", "http://wpad.corp.example/proxy.pac");
    g_settings_set_string(proxy.get(), "mode", "auto");
    // g_settings_sync flushes the writes to the keyfile before the test reads them back or hands
    // them to the handler.
    g_settings_sync();
}

// g_settings_get_user_value gives null when the user has not set the key and its default applies.
// Only whether a value exists matters, so it is released at once.
bool userSet(const char *schema, const char *key) {
    const Settings settings(g_settings_new(schema));
    GVariant *value = g_settings_get_user_value(settings.get(), key);
    if (value) g_variant_unref(value);
    return value != nullptr;
}

QString restoreFile() { return env().root.filePath(QStringLiteral("profile/saved_system_proxy.json")); }

// The "bypass" member is added only when one is given, so "no bypass at all" differs from an empty
// bypass.
EncodableValue proxyArgs(const std::string &server, std::optional<std::string> bypass = std::nullopt) {
    EncodableMap map{{EncodableValue("server"), EncodableValue(server)},
                     {EncodableValue("restore_file"), EncodableValue(restoreFile().toStdString())}};
    if (bypass) map.emplace(EncodableValue("bypass"), EncodableValue(*bypass));
    return map;
}

EncodableValue restoreArgs() { return args({{"restore_file", restoreFile().toStdString()}}); }

}  // namespace

TEST(LinuxSystemProxy, SetWritesGnomeSettingsAndClearPutsTheUsersOwnBack) {
    QDir().mkpath(QFileInfo(restoreFile()).absolutePath());
    setUsersOwnProxy();
    // The saved settings are keyed by "schema key" and hold GVariant text, which is why the PAC
    // address is quoted. Keys left at their defaults are absent.
    const std::optional<ProxySettings> users = readGnomeProxy();
    ASSERT_TRUE(users);
    EXPECT_EQ(users->at("org.gnome.system.proxy autoconfig-url"), "'http://wpad.corp.example/proxy.pac'");
    EXPECT_FALSE(users->count("org.gnome.system.proxy.socks host")) << "a key at its default is not the user's";

    NimbraPlatformHandler handler(std::make_shared<LinuxPlatformServices>());
    const MethodResult set = call(handler, "set_system_proxy", proxyArgs("127.0.0.1:2080", "localhost;127.*;<local>"));
    ASSERT_EQ(set.kind, MethodResult::Kind::Success) << set.errorMessage;
    EXPECT_EQ(set.value, EncodableValue(true));
    EXPECT_EQ(stringKey("org.gnome.system.proxy", "mode"), "manual");
    // Reading the file apart from GSettings shows the set was written through before the handler
    // answered.
    EXPECT_EQ(modeOnDisk(), "'manual'") << "written through to the keyfile before answering";
    for (const char *schema : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https", "org.gnome.system.proxy.socks"}) {
        EXPECT_EQ(stringKey(schema, "host"), "127.0.0.1") << schema;
        EXPECT_EQ(intKey(schema, "port"), 2080) << schema;
    }
    EXPECT_EQ(ignoreHosts(), (std::vector<std::string>{"localhost", "127.0.0.0/8", "::1"}));

    // Disconnecting puts the user's proxy back as it was: the mode, the manual server and
    // its exceptions, the PAC address, and the keys that were at their defaults.
    const MethodResult cleared = call(handler, "clear_system_proxy", restoreArgs());
    EXPECT_EQ(cleared.value, EncodableValue(true)) << cleared.errorMessage;
    EXPECT_EQ(readGnomeProxy(), users);
    EXPECT_EQ(stringKey("org.gnome.system.proxy", "mode"), "auto");
    EXPECT_EQ(modeOnDisk(), "'auto'");
    EXPECT_EQ(stringKey("org.gnome.system.proxy", "autoconfig-url"), "http://wpad.corp.example/proxy.pac");
    EXPECT_EQ(stringKey("org.gnome.system.proxy.http", "host"), "proxy.corp.example");
    EXPECT_EQ(intKey("org.gnome.system.proxy.http", "port"), 3128);
    EXPECT_EQ(ignoreHosts(), std::vector<std::string>{"*.corp.example"});
    EXPECT_FALSE(userSet("org.gnome.system.proxy.socks", "host"));
    EXPECT_FALSE(QFileInfo::exists(restoreFile()));

    // An IPv6 server, and no bypass at all.
    const MethodResult v6 = call(handler, "set_system_proxy", proxyArgs("[::1]:1080"));
    EXPECT_EQ(v6.value, EncodableValue(true));
    EXPECT_EQ(stringKey("org.gnome.system.proxy.socks", "host"), "::1");
    EXPECT_EQ(intKey("org.gnome.system.proxy.socks", "port"), 1080);
    EXPECT_TRUE(ignoreHosts().empty());
    call(handler, "clear_system_proxy", restoreArgs());
    EXPECT_EQ(readGnomeProxy(), users);
}

TEST(LinuxSystemProxy, AnUnparsableServerIsAProxyErrorAndChangesNothing) {
    QDir().mkpath(QFileInfo(restoreFile()).absolutePath());
    NimbraPlatformHandler handler(std::make_shared<LinuxPlatformServices>());
    const std::optional<ProxySettings> before = readGnomeProxy();
    ASSERT_TRUE(before);
    // The rejects cover a missing or empty port, ports 0 and 65536 outside 1..65535, an empty
    // host, unbracketed or unclosed IPv6, a zone ID, a blank, trailing or signed port text, and a
    // second port.
    const char *bad[] = {"::1:1080", "localhost", "host:0", "host:65536", "host:", ":80", "[::1]1080",
                         "[::1]:", "[nonsense]:80", "[fe80::1%eth0]:80", "a b:80", "host:80x", "host:+80",
                         "[::1:80", "host:8080:1"};
    for (const char *server : bad) {
        const MethodResult result = call(handler, "set_system_proxy", proxyArgs(server));
        EXPECT_EQ(result.errorCode + ": " + result.errorMessage, "PROXY_ERROR: InternetSetOption failed") << server;
    }
    // No rejected server changed the settings or wrote a restore file, so the server is parsed
    // before anything is saved.
    EXPECT_EQ(readGnomeProxy(), before);
    EXPECT_FALSE(QFileInfo::exists(restoreFile()));

    // Saved settings of a type the key does not take are not written.
    ProxySettings wrong = *before;
    // "'3128'" is GVariant text for a string, but the http port key takes an integer, so the whole
    // write is refused.
    wrong["org.gnome.system.proxy.http port"] = "'3128'";
    EXPECT_FALSE(writeGnomeProxy(wrong));

    // The ports sit at both ends of the range, the host name has a dash and a digit, and an IPv6
    // host is returned without its brackets.
    const std::pair<const char *, ProxyServer> good[] = {
        {"127.0.0.1:65535", {"127.0.0.1", 65535}},
        {"proxy.example-1.org:1", {"proxy.example-1.org", 1}},
        {"[2001:db8::2]:3128", {"2001:db8::2", 3128}},
    };
    for (const auto &[server, expected] : good) {
        const auto parsed = parseProxyServer(server);
        ASSERT_TRUE(parsed) << server;
        EXPECT_EQ(parsed->host, expected.host);
        EXPECT_EQ(parsed->port, expected.port);
    }
}

TEST(LinuxSystemProxy, BypassListsBecomeGnomeIgnoreHosts) {
    const std::pair<const char *, std::vector<std::string>> cases[] = {
        {"", {}},
        {";; ;", {}},
        {"<local>", {"localhost", "127.0.0.0/8", "::1"}},
        {" localhost ;127.*;<local>;localhost", {"localhost", "127.0.0.0/8", "::1"}},
        {"10.*;192.168.*;172.16.0.*;*.corp.example;example.com;10.0.0.0/8",
         {"10.0.0.0/8", "192.168.0.0/16", "172.16.0.0/24", "*.corp.example", "example.com"}},
        {"256.*;1.2.3.4.*;a.*;*", {"256.*", "1.2.3.4.*", "a.*", "*"}},
    };
    for (const auto &[bypass, hosts] : cases) EXPECT_EQ(gnomeIgnoreHosts(bypass), hosts) << bypass;
}

namespace {

// What another program sees: `gsettings get`, a process of its own.
std::string gsettingsGet(const QString &schema, const QString &key) {
    QProcess gsettings;
    gsettings.start(QStringLiteral("gsettings"), {QStringLiteral("get"), schema, key});
    // No timeout. A gsettings that fails to start yields a marker text that no expectation
    // matches.
    if (!gsettings.waitForFinished(-1)) return "(gsettings did not run)";
    return QString::fromUtf8(gsettings.readAllStandardOutput()).trimmed().toStdString();
}

}  // namespace

// Set-ups that cannot be undone inside one process (GIO picks its schemas and back end
// once) run in a child run of this binary, named by the child's case variable.
TEST(LinuxSystemProxyChild, Case) {
    const QByteArray kind = qgetenv(nimbra::test::kChildCaseVariable);
    // In a normal run this test skips. The parent test below runs it in a child process with the
    // case named in the variable.
    if (kind.isEmpty()) GTEST_SKIP() << "runs only as a child";
    LinuxPlatformServices services;
    if (kind == "dconf") {
        // GNOME's own back end, over a private session bus with its dconf service.
        const std::optional<ProxySettings> before = services.readProxySettings();
        ASSERT_TRUE(before);
        ASSERT_TRUE(services.setSystemProxy("127.0.0.1:2080", "<local>"));
        EXPECT_EQ(gsettingsGet(QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode")), "'manual'");
        EXPECT_EQ(gsettingsGet(QStringLiteral("org.gnome.system.proxy.http"), QStringLiteral("host")), "'127.0.0.1'");
        EXPECT_EQ(gsettingsGet(QStringLiteral("org.gnome.system.proxy.socks"), QStringLiteral("port")), "2080");
        ASSERT_TRUE(services.writeProxySettings(*before));
        // The child's dconf configuration is fresh, so the saved mode is the default 'none'.
        // Writing the saved settings back has to be visible to another process too.
        EXPECT_EQ(gsettingsGet(QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode")), "'none'");
        EXPECT_EQ(services.readProxySettings(), before);
        return;
    }
    // With no schemas or the memory back end, every operation reports failure instead of claiming
    // a proxy that other programs cannot see.
    EXPECT_FALSE(services.setSystemProxy("127.0.0.1:2080", "localhost"));
    EXPECT_FALSE(services.readProxySettings());
    EXPECT_FALSE(services.writeProxySettings({}));
}

TEST(LinuxSystemProxy, BackEndsOtherProgramsSeeAnswerTrueOthersFalse) {
    QTemporaryDir empty;
    QTemporaryDir config;
    struct Case {
        const char *name;
        std::vector<std::pair<QString, QString>> variables;
        QStringList command;  // run before the test binary
    };
    const Case cases[] = {
        {"no schemas", {{"XDG_DATA_DIRS", empty.path()}, {"GSETTINGS_BACKEND", "keyfile"}}, {}},
        {"memory", {{"GSETTINGS_BACKEND", "memory"}}, {}},
        {"dconf",
         {{"GSETTINGS_BACKEND", "dconf"}, {"XDG_CONFIG_HOME", config.path()}},
         {QStringLiteral("dbus-run-session"), QStringLiteral("--")}},
    };
    for (const Case &c : cases) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Setting this variable also stops LinuxTestEnvironment in the child from replacing the
        // XDG and GSETTINGS variables, so the case's own values, inserted below, stay in force.
        environment.insert(nimbra::test::kChildCaseVariable, QString::fromUtf8(c.name));
        // Neither variable may leak from the parent: a schema folder would undo the "no schemas"
        // case, and a bus address would bypass the private session that dbus-run-session provides.
        environment.remove(QStringLiteral("GSETTINGS_SCHEMA_DIR"));
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        for (const auto &[key, value] : c.variables) environment.insert(key, value);
        QStringList command = c.command;
        command << QCoreApplication::applicationFilePath() << QStringLiteral("--gtest_filter=LinuxSystemProxyChild.*");
        QProcess child;
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        // The first word is dbus-run-session for the dconf case; in the other cases it is the test
        // binary itself.
        child.start(command.takeFirst(), command);
        ASSERT_TRUE(child.waitForStarted()) << c.name;
        ASSERT_TRUE(child.waitForFinished(-1)) << c.name;
        const std::string output = child.readAll().toStdString();
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << c.name << "\n" << output;
        EXPECT_EQ(child.exitCode(), 0) << c.name << "\n" << output;
        // A skipped child also exits with 0. Requiring "1 test" passed makes sure the child case
        // actually ran.
        EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << c.name << "\n" << output;
    }
}
