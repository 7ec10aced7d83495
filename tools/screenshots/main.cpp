// nimbra_screenshots [--out DIR] [--filter TEXT] [--scale FACTOR]
// Renders the gallery pictures into DIR (default: build/screenshots beside the binary's
// tree); exits 1 and lists the problems when anything could not render.

#include "core/constants/app_paths.h"
#include "auth_screens_gallery.h"
#include "design_system_gallery.h"
#include "feedback_screens_gallery.h"
#include "home_screens_gallery.h"
#include "presentation/design_system/app_style.h"
#include "presentation/design_system/typography.h"
#include "screenshot_runner.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QTextStream>

namespace {
// The offscreen platform warns about every window's size hints; the runner's own
// messages are what matter.
QtMessageHandler previousHandler = nullptr;

// Drops every message that mentions propagateSizeHints and hands the rest to the handler installed
// before this one, or writes them to stderr when there was none.
void quietHandler(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    if (message.contains(QStringLiteral("propagateSizeHints"))) return;
    if (previousHandler) previousHandler(type, context, message);
    else QTextStream(stderr) << message << '\n';
}
}  // namespace

int main(int argc, char **argv) {
    // Offscreen unless told otherwise, and a fixed scale so pictures are comparable.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // The scale has to be in the environment before QApplication is constructed, so --scale is
    // read straight from argv here. The bound stops one short so that argv[i + 1] always exists.
    // The parser below declares the same option only so it is not rejected as unknown.
    for (int i = 1; i + 1 < argc; ++i) {
        if (QByteArray(argv[i]) == "--scale") qputenv("QT_SCALE_FACTOR", argv[i + 1]);
    }
    // Installed before QApplication so that warnings the platform plugin prints during startup are
    // filtered too.
    previousHandler = qInstallMessageHandler(quietHandler);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("nimbra-screenshots"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Renders the design-system gallery into PNG files."));
    parser.addHelpOption();
    // By default the pictures go to a "screenshots" folder beside the binary's directory;
    // QDir::cleanPath later removes the "..".
    QCommandLineOption outOption(QStringLiteral("out"), QStringLiteral("Folder of the pictures."), QStringLiteral("dir"),
                                 QApplication::applicationDirPath() + QStringLiteral("/../screenshots"));
    QCommandLineOption filterOption(QStringLiteral("filter"), QStringLiteral("Only scenes whose name contains this."),
                                    QStringLiteral("text"));
    QCommandLineOption scaleOption(QStringLiteral("scale"), QStringLiteral("Device pixel ratio (QT_SCALE_FACTOR)."),
                                   QStringLiteral("factor"));
    parser.addOptions({outOption, filterOption, scaleOption});
    // QCommandLineParser::process exits the program on --help or on an unknown option, before any
    // rendering starts.
    parser.process(app);

    // The style and fonts must be installed before any scene builds widgets. The loaded family is
    // printed so a run's output shows which font drew the pictures.
    nimbra::AppStyle::install();
    const QString family = nimbra::Typography::loadApplicationFonts(nimbra::AppPaths::assetsDir());
    QTextStream out(stdout);
    out << "font: " << family << "\n";

    nimbra::screenshots::ScreenshotRunner runner;
    nimbra::screenshots::addDesignSystemGallery(runner);
    nimbra::screenshots::addHomeScreensGallery(runner);
    nimbra::screenshots::addAuthScreensGallery(runner);
    nimbra::screenshots::addFeedbackScreensGallery(runner);

    nimbra::screenshots::RunOptions options;
    options.outDir = QDir::cleanPath(parser.value(outOption));
    options.filter = parser.value(filterOption);
    // Any problem at all, even one picture out of many, makes the exit code 1.
    const QStringList problems = runner.run(options);
    if (!problems.isEmpty()) {
        QTextStream err(stderr);
        for (const QString &problem : problems) err << "problem: " << problem << '\n';
        return 1;
    }
    out << "all pictures rendered into " << options.outDir << '\n';
    return 0;
}
