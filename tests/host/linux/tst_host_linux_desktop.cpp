// The Linux desktop services (icons, file dialogs) through the channel's handler, on the
// offscreen platform with an icon theme the test writes.
#include "linux_test_environment.h"

#include "common/nimbra_platform_handler.h"
#include "linux/linux_desktop_platform_services.h"
#include "test_support.h"

#include <QApplication>
#include <QFileDialog>
#include <QIcon>
#include <QImage>
#include <QTimer>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>

using namespace nimbra::host;
using nimbra::test::LinuxTestEnvironment;

namespace {

// Every test reaches the shared Linux environment through this accessor, which hands back the one
// instance that LinuxTestEnvironment::instance() returns.
LinuxTestEnvironment &env() { return LinuxTestEnvironment::instance(); }

// Paths travel over the channel as the bytes QFile::encodeName gives for them, so the replies are
// compared in that same form.
std::string utf8(const QString &path) { return QFile::encodeName(path).toStdString(); }

// Builds the map argument of a call from C-string keys, wrapping each key as a std::string;
// because emplace is used, only the first of two equal keys is kept.
EncodableValue args(std::initializer_list<std::pair<const char *, EncodableValue>> members) {
    EncodableMap map;
    for (const auto &[key, value] : members) map.emplace(EncodableValue(std::string(key)), value);
    return map;
}

// Arguments default to an empty EncodableValue, so a call with no arguments reaches the handler
// exactly as the channel would send it.
MethodResult call(NimbraPlatformHandler &handler, const std::string &method, EncodableValue arguments = {}) {
    return handler.handle(MethodCall{method, std::move(arguments)});
}

// Each image is one flat colour, so any inner pixel tells which source answered. Parent
// directories are made first because the theme subdirectories do not yet exist in a fresh
// temporary directory, and a failed save ends the calling SetUp through ASSERT_TRUE.
void writePng(const QString &path, int size, QColor colour) {
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(colour);
    QDir().mkpath(QFileInfo(path).absolutePath());
    ASSERT_TRUE(image.save(path, "PNG")) << path.toStdString();
}

// Writes two icon themes into a temporary directory: "nimbra-test", which has app and MIME-type
// icons, and "nimbra-empty", which has the same directories but no images. Because QIcon's theme
// state is process-wide, the fixture saves it first and puts it back after each test.
class LinuxIcons : public ::testing::Test {
protected:
    QTemporaryDir themes;

    void SetUp() override {
        // These are read before anything changes, so that TearDown can restore the state the
        // process had before the test.
        savedSearchPaths_ = QIcon::themeSearchPaths();
        savedTheme_ = QIcon::themeName();
        savedFallback_ = QIcon::fallbackThemeName();
        // %1 takes the theme's display name. Both themes declare the same fixed 48×48 directories,
        // so only the images they contain differ.
        const QString index = QStringLiteral(
            "[Icon Theme]\nName=%1\nDirectories=48x48/apps,48x48/mimetypes\n\n"
            "[48x48/apps]\nSize=48\nType=Fixed\n\n[48x48/mimetypes]\nSize=48\nType=Fixed\n");
        nimbra::test::writeFile(themes.filePath(QStringLiteral("nimbra-test/index.theme")),
                                index.arg(QStringLiteral("Nimbra Test")).toUtf8());
        nimbra::test::writeFile(themes.filePath(QStringLiteral("nimbra-empty/index.theme")),
                                index.arg(QStringLiteral("Nimbra Empty")).toUtf8());
        // Green is the theme icon an entry names, red the generic executable, yellow text/plain,
        // and blue an absolute-path icon of 64 pixels, so that the 48-pixel reply proves it was
        // scaled.
        writePng(themes.filePath(QStringLiteral("nimbra-test/48x48/apps/nimbra-test-green.png")), 48, Qt::green);
        writePng(themes.filePath(QStringLiteral("nimbra-test/48x48/mimetypes/application-x-executable.png")), 48, Qt::red);
        writePng(themes.filePath(QStringLiteral("nimbra-test/48x48/mimetypes/text-plain.png")), 48, Qt::yellow);
        writePng(env().iconFile(QStringLiteral("blue.png")), 64, Qt::blue);
        // Only the test's themes, so that what the machine has installed cannot answer.
        QIcon::setThemeSearchPaths({themes.path()});
        // With the empty theme as fallback, a name missing from "nimbra-test" finds no image in
        // any other theme.
        QIcon::setFallbackThemeName(QStringLiteral("nimbra-empty"));
        QIcon::setThemeName(QStringLiteral("nimbra-test"));
    }
    // Restores the three values saved in SetUp, so later tests see the process's own theme
    // settings again.
    void TearDown() override {
        QIcon::setThemeSearchPaths(savedSearchPaths_);
        QIcon::setFallbackThemeName(savedFallback_);
        QIcon::setThemeName(savedTheme_);
    }

    // The reply decoded: a 48×48 PNG, checked byte for byte from its signature on.
    static QImage iconReply(const MethodResult &result) {
        // EXPECT rather than ASSERT lets a failed reply yield a null image, and the colour
        // comparison that follows then fails without ending the test.
        EXPECT_EQ(result.kind, MethodResult::Kind::Success) << result.errorCode << ": " << result.errorMessage;
        const std::string *text = result.value.getIf<std::string>();
        if (!text) return {};
        EXPECT_EQ(text->find_first_of("\r\n "), std::string::npos) << "Base64 on one line";
        // With AbortOnBase64DecodingErrors, malformed Base64 decodes to an empty array, which then
        // fails the signature check below.
        const QByteArray png = QByteArray::fromBase64(QByteArray::fromStdString(*text), QByteArray::AbortOnBase64DecodingErrors);
        EXPECT_TRUE(png.startsWith("\x89PNG\r\n\x1a\n")) << "a PNG signature";
        QImage image;
        EXPECT_TRUE(image.loadFromData(png, "PNG"));
        EXPECT_EQ(image.size(), QSize(48, 48));
        return image;
    }
    // Pixel (24, 24) is the middle of the 48×48 reply, away from any edge that scaling might
    // blend.
    static QColor centre(const QImage &image) { return image.pixelColor(24, 24); }

private:
    QStringList savedSearchPaths_;
    QString savedTheme_;
    QString savedFallback_;
};

}  // namespace

// The order of sources under test: the desktop entry's Icon=, then the theme icon for the file's
// MIME type, then the generic executable icon.
TEST_F(LinuxIcons, TheEntrysIconThenTheFilesTypeThenTheGenericProgram) {
    QTemporaryDir dir;
    const QString notes = dir.filePath(QStringLiteral("notes.txt"));
    nimbra::test::writeFile(notes, "some text\n");

    NimbraPlatformHandler handler(std::make_shared<LinuxDesktopPlatformServices>());
    const auto icon = [&handler](const QString &path) {
        return centre(iconReply(call(handler, "get_package_icon", args({{"packageName", utf8(path)}}))));
    };
    // The blue source is 64×64; iconReply also requires a 48×48 result, so this line checks both
    // the source and the scaling.
    EXPECT_EQ(icon(env().fileIconApp()), QColor(Qt::blue)) << "Icon= an absolute PNG, scaled from 64 to 48";
    EXPECT_EQ(icon(env().themeIconApp()), QColor(Qt::green)) << "Icon= a theme name";
    EXPECT_EQ(icon(notes), QColor(Qt::yellow)) << "no entry: the theme's icon for text/plain";
    EXPECT_EQ(icon(env().plainCat()), QColor(Qt::red)) << "no entry: the generic executable icon";
    // A path that does not exist still gets the generic icon instead of an error.
    EXPECT_EQ(icon(QStringLiteral("/no/such/program")), QColor(Qt::red)) << "a vanished program: the generic icon";

    // An Icon= file that is no image falls through to the next source.
    nimbra::test::writeFile(env().iconFile(QStringLiteral("blue.png")), "not a png");
    // A new handler is needed because the first one may already hold this path's blue reply in its
    // icon cache, which would hide the broken file.
    NimbraPlatformHandler fresh(std::make_shared<LinuxDesktopPlatformServices>());
    const MethodResult broken = call(fresh, "get_package_icon", args({{"packageName", utf8(env().fileIconApp())}}));
    // With the unreadable Icon= file skipped, the program has no MIME-type icon in the theme, so
    // the reply falls to the generic red icon.
    EXPECT_EQ(centre(iconReply(broken)), QColor(Qt::red));
}

TEST_F(LinuxIcons, NothingToRenderIsACleanIconError) {
    // Switching to the image-less theme leaves nothing to render; the fixture's TearDown restores
    // the theme name afterwards.
    QIcon::setThemeName(QStringLiteral("nimbra-empty"));
    NimbraPlatformHandler handler(std::make_shared<LinuxDesktopPlatformServices>());
    const MethodResult result = call(handler, "get_package_icon", args({{"packageName", utf8(env().plainCat())}}));
    // Code and message are joined so that one comparison shows both when it fails.
    EXPECT_EQ(result.errorCode + ": " + result.errorMessage, "ICON_ERROR: Failed to extract icon");
}

namespace {

// Runs `act` on the file dialog that the handler's call opens, from inside its modal loop.
MethodResult withDialog(NimbraPlatformHandler &handler, const std::string &method, EncodableValue arguments,
                        const std::function<void(QFileDialog &)> &act) {
    // This is set only inside the timer callback, so it stays false if no visible file dialog was
    // found when the timer fired.
    bool found = false;
    // The zero-delay timer fires only once an event loop runs, which here is the dialog's modal
    // loop inside the call below, so by then the dialog is already shown.
    QTimer::singleShot(0, [&] {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            auto *dialog = qobject_cast<QFileDialog *>(widget);
            // Only a shown QFileDialog counts; every other top-level widget is skipped.
            if (!dialog || !dialog->isVisible()) continue;
            found = true;
            act(*dialog);
            return;
        }
    });
    // This blocks until the callback accepts or rejects the dialog and the handler returns.
    MethodResult result = call(handler, method, std::move(arguments));
    EXPECT_TRUE(found) << "no file dialog was open";
    return result;
}

}  // namespace

TEST(LinuxDialogs, SavePathComesFromAModalSaveDialog) {
    QTemporaryDir dir;
    NimbraPlatformHandler handler(std::make_shared<LinuxDesktopPlatformServices>());
    const MethodResult chosen = withDialog(
        handler, "pick_save_path", args({{"file_name", std::string("nimbra-logs.txt")}}), [&](QFileDialog &dialog) {
            EXPECT_TRUE(dialog.isModal());
            EXPECT_EQ(dialog.acceptMode(), QFileDialog::AcceptSave);
            EXPECT_EQ(dialog.nameFilters(),
                      QStringList({QStringLiteral("Text files (*.txt)"), QStringLiteral("All files (*)")}));
            EXPECT_EQ(dialog.defaultSuffix(), QStringLiteral("txt"));
            EXPECT_FALSE(dialog.testOption(QFileDialog::DontConfirmOverwrite));
            EXPECT_EQ(QFileInfo(dialog.selectedFiles().value(0)).fileName(), QStringLiteral("nimbra-logs.txt"))
                << "the suggested name is filled in";
            // Directing the dialog to the temporary directory keeps the accepted path under the
            // test's control.
            dialog.setDirectory(dir.path());
            // The name is given without an extension, so the reply's ".txt" can only come from the
            // dialog's default suffix: "report" becomes "report.txt".
            dialog.selectFile(QStringLiteral("report"));
            // The call is virtual, so QFileDialog's own accept still runs even though it is
            // reached through the QDialog reference.
            static_cast<QDialog &>(dialog).accept();  // public on QDialog, protected override here
        });
    EXPECT_EQ(chosen.value, EncodableValue(utf8(dir.filePath(QStringLiteral("report.txt"))))) << "the default suffix is added";

    // With no arguments there is no suggested name; rejecting the dialog must give a successful
    // null, not an error.
    const MethodResult cancelled = withDialog(handler, "pick_save_path", {}, [](QFileDialog &dialog) { dialog.reject(); });
    EXPECT_EQ(cancelled.kind, MethodResult::Kind::Success);
    EXPECT_TRUE(cancelled.value.isNull());
}

// A symlink to the named cat checks two things: the reply follows the link to the real program,
// and it takes the display name from that program's desktop entry.
TEST(LinuxDialogs, PickExecutableAcceptsOnlyExecutableFiles) {
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("cat-link"));
    // QFile::link makes a symbolic link on Linux.
    ASSERT_TRUE(QFile::link(env().namedCat(), link));
    const QString text = dir.filePath(QStringLiteral("readme"));
    nimbra::test::writeFile(text, "not a program\n");

    NimbraPlatformHandler handler(std::make_shared<LinuxDesktopPlatformServices>());
    const auto pick = [&](const QString &file) {
        return withDialog(handler, "pick_executable", {}, [&](QFileDialog &dialog) {
            EXPECT_TRUE(dialog.isModal());
            EXPECT_EQ(dialog.fileMode(), QFileDialog::ExistingFile);
            EXPECT_EQ(dialog.nameFilters(), QStringList({QStringLiteral("Applications (*)")}));
            dialog.setDirectory(dir.path());
            dialog.selectFile(file);
            static_cast<QDialog &>(dialog).accept();  // public on QDialog, protected override here
        });
    };
    const MethodResult chosen = pick(link);
    const std::string *object = chosen.value.getIf<std::string>();
    ASSERT_TRUE(object) << chosen.errorMessage;
    // Parsing and dumping both sides removes differences in key order and spacing, so only the
    // members themselves are compared.
    EXPECT_EQ(nlohmann::json::parse(*object).dump(),
              nlohmann::json({{"name", "Nimbra Test Cat"}, {"path", utf8(env().namedCat())}}).dump())
        << "resolved to the real program and named by its entry";

    // A plain text file the dialog accepts is still refused, and the refusal is a successful null.
    const MethodResult notExecutable = pick(text);
    EXPECT_EQ(notExecutable.kind, MethodResult::Kind::Success);
    EXPECT_TRUE(notExecutable.value.isNull());

    const MethodResult cancelled = withDialog(handler, "pick_executable", {}, [](QFileDialog &dialog) { dialog.reject(); });
    EXPECT_TRUE(cancelled.value.isNull());
}
