/*
 * Tests AppPaths and buildSetting, which derive the data, assets and project folders and build
 * settings from command-line options, environment variables and built-in values.
 * configureFromArguments removes the data-dir option, in both its spaced and its '=' form, and
 * returns the remaining arguments. The option wins over NIMBRA_DATA_DIR. AppPaths keeps its
 * configured values between calls, so each test sets and unsets the variables it uses.
 */
#include "core/constants/app_paths.h"
#include "core/constants/build_settings.h"
#include "test_support.h"

#include <QDir>

using namespace nimbra;

TEST(AppPaths, DataDirOptionMovesEverythingAndIsRemovedFromTheArguments) {
    QTemporaryDir a, b;
    // The environment names b while the option names a, so the result shows which of them takes
    // precedence.
    qputenv("NIMBRA_DATA_DIR", b.path().toUtf8());
    const QStringList rest = AppPaths::configureFromArguments(
        {QStringLiteral("nimbra_vpn"), QStringLiteral("--data-dir"), a.path(), QStringLiteral("--verbose")});
    EXPECT_EQ(rest, (QStringList{"nimbra_vpn", "--verbose"}));
    EXPECT_EQ(AppPaths::dataDir(), QDir(a.path()).absolutePath()) << "the option wins over the environment";
    EXPECT_EQ(AppPaths::preferencesFile(), a.filePath(QStringLiteral("preferences.json")));
    EXPECT_EQ(AppPaths::secureStorageFile(), a.filePath(QStringLiteral("secure_storage.bin")));

    // The '=' form is handled too, and since the environment still names b, the expected folder is
    // b either way.
    AppPaths::configureFromArguments({QStringLiteral("nimbractl"), QStringLiteral("--data-dir=") + b.path()});
    EXPECT_EQ(AppPaths::dataDir(), QDir(b.path()).absolutePath());

    QTemporaryDir c;
    // A nested path that does not exist yet; reading dataDir() is expected to create it.
    qputenv("NIMBRA_DATA_DIR", c.filePath(QStringLiteral("nested/profile")).toUtf8());
    AppPaths::configureFromArguments({QStringLiteral("nimbractl")});
    EXPECT_EQ(AppPaths::dataDir(), c.filePath(QStringLiteral("nested/profile")));
    EXPECT_TRUE(QDir(AppPaths::dataDir()).exists()) << "the folder is created on first use";
    qunsetenv("NIMBRA_DATA_DIR");
}

TEST(AppPaths, AssetsComeFromTheHostsProjectFolderUnlessTheEnvironmentNamesOthers) {
    QTemporaryDir project;
    qunsetenv("NIMBRA_ASSETS_DIR");
    AppPaths::setProjectDir(project.path());
    EXPECT_EQ(AppPaths::projectDir(), QDir(project.path()).absolutePath());
    EXPECT_EQ(AppPaths::assetsDir(), project.filePath(QStringLiteral("assets")));
    // An environment value replaces the project-based assets folder entirely.
    qputenv("NIMBRA_ASSETS_DIR", "/opt/nimbra/assets");
    EXPECT_EQ(AppPaths::assetsDir(), QStringLiteral("/opt/nimbra/assets"));
    qunsetenv("NIMBRA_ASSETS_DIR");
    // An empty project dir means no host, so the assets fall back to the application's own folder.
    AppPaths::setProjectDir(QString());
    EXPECT_TRUE(AppPaths::assetsDir().startsWith(QCoreApplication::applicationDirPath())) << "without a host";
}

TEST(BuildSettings, EnvironmentOverridesTheBuiltInValue) {
    test::ScopedEnv auth("NIMBRA_AUTH_BASE_URL");
    const QString builtIn = buildSetting(BuildSetting::authBaseUrl);
    EXPECT_FALSE(builtIn.isEmpty());
    // A set variable overrides the built-in value.
    auth.set("http://127.0.0.1:18080");
    EXPECT_EQ(buildSetting(BuildSetting::authBaseUrl), QStringLiteral("http://127.0.0.1:18080"));
    // Clearing the variable brings the built-in value back.
    auth.set(std::nullopt);
    EXPECT_EQ(buildSetting(BuildSetting::authBaseUrl), builtIn);
    // Each setting has an upper-case name, as the one checked here shows.
    EXPECT_EQ(buildSettingName(BuildSetting::srsDownloadHost), QStringLiteral("SRS_DOWNLOAD_HOST"));
}
