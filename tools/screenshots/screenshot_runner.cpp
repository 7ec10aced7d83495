/*
 * Renders each registered scene into PNG files for the light and dark theme at every requested
 * size. It installs a ManualScheduler as the UI scheduler for the whole run, so animations move on
 * virtual time. For each picture it builds the scene in a hidden window, settles it, runs the
 * optional prepare step and settles again, then grabs the window. Problems are collected as text
 * prefixed with the picture's file name instead of stopping the run.
 */
#include "screenshot_runner.h"

#include "core/async/scheduler.h"
#include "presentation/design_system/art.h"
#include "presentation/design_system/motion.h"
#include "presentation/theme/theme_controller.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QPixmap>
#include <QTextStream>
#include <QVBoxLayout>
#include <QWidget>

namespace nimbra::screenshots {

namespace {
// Long enough for every entrance animation (the slowest is 280 ms) to finish.
constexpr Milliseconds settleTime{1000};

// Advances virtual time in 16 ms frames, 63 of them (t = 0, 16, …, 992), about 1008 ms in total.
// Events are processed after each frame so that work the scheduler's callbacks post runs before
// the next step.
void settle(ManualScheduler &scheduler) {
    for (qint64 t = 0; t < settleTime.count(); t += 16) {
        scheduler.advance(Milliseconds(16));
        QApplication::processEvents();
    }
}

// A picture of one colour means nothing was drawn.
bool isBlank(const QImage &image) {
    if (image.isNull()) return true;
    const QRgb first = image.pixel(0, 0);
    // Samples every 7th pixel in both directions; a 420x760 image gives 60 x 109 samples. One
    // sample that differs from the top-left pixel is enough to count the image as drawn.
    for (int y = 0; y < image.height(); y += 7) {
        for (int x = 0; x < image.width(); x += 7) {
            if (image.pixel(x, y) != first) return false;
        }
    }
    return true;
}
}  // namespace

void ScreenshotRunner::add(Scene scene) { scenes_.append(std::move(scene)); }

QStringList ScreenshotRunner::run(const RunOptions &options) {
    QStringList problems;
    // When the folder cannot be made, nothing is rendered and this single problem is returned.
    if (!QDir().mkpath(options.outDir)) return {QStringLiteral("cannot create ") + options.outDir};

    ManualScheduler scheduler;
    setUiScheduler(&scheduler);
    ThemeController theme(scheduler);
    theme.makeCurrent();
    QTextStream out(stdout);

    for (const Scene &scene : scenes_) {
        // An empty filter keeps every scene; otherwise the match is a case-sensitive substring
        // test on the scene name.
        if (!options.filter.isEmpty() && !scene.name.contains(options.filter)) continue;
        for (const bool dark : {false, true}) {
            theme.setTheme(AppTheme{dark ? ThemeType::dark : ThemeType::light, dark ? AppColors::dark() : AppColors::light()}, false);
            for (const QSize &size : options.sizes) {
                // For example, outDir "out", scene "home", dark theme, size 420x760 gives
                // "out/home_dark_420x760.png".
                const QString file = QStringLiteral("%1/%2_%3_%4x%5.png")
                                         .arg(options.outDir, scene.name, dark ? QStringLiteral("dark") : QStringLiteral("light"))
                                         .arg(size.width())
                                         .arg(size.height());
                const QString label = QFileInfo(file).fileName();
                // The fail callback holds a reference to the local problems list, so it is only
                // usable while run is executing.
                SceneContext context{size, dark, [&problems, label](const QString &problem) {
                                         problems << label + QStringLiteral(": ") + problem;
                                     }};
                // Cleared for each picture so the Art failures listed below belong to this picture
                // alone.
                Art::clearFailures();

                QWidget window;
                window.setAttribute(Qt::WA_DontShowOnScreen);
                window.setAutoFillBackground(true);
                window.setWindowTitle(scene.name);
                auto *layout = new QVBoxLayout(&window);
                layout->setContentsMargins(0, 0, 0, 0);
                QWidget *content = scene.build(context);
                // On a null result the picture is skipped; the empty window is destroyed at the
                // end of the iteration.
                if (!content) {
                    problems << label + QStringLiteral(": the scene built nothing");
                    continue;
                }
                layout->addWidget(content);
                window.resize(size);
                window.show();
                window.activateWindow();
                // Makes the window the active one, so it is drawn as active when grabbed.
                QApplication::setActiveWindow(&window);
                QApplication::processEvents();
                settle(scheduler);
                if (scene.prepare) {
                    scene.prepare(&window, context);
                    QApplication::processEvents();
                    settle(scheduler);
                }
                const QImage image = window.grab().toImage();
                // resize cannot shrink a window below its layout's minimum size, so a size that
                // differs from the requested one shows the content did not fit.
                if (window.size() != size) {
                    // The layout forced a bigger window: something would be cut off.
                    problems << label + QStringLiteral(": the content needs %1x%2").arg(window.width()).arg(window.height());
                }
                // A blank image is reported and not saved.
                if (isBlank(image)) problems << label + QStringLiteral(": nothing was drawn");
                else if (!image.save(file)) problems << label + QStringLiteral(": cannot write ") + file;
                for (const QString &missing : Art::failures()) {
                    problems << label + QStringLiteral(": picture missing or unreadable: ") + missing;
                }
                // The path is printed even when the file could not be written; the problems list
                // says which files failed.
                out << file << '\n';
                out.flush();
                window.close();
                // Overlays delete themselves later; let them go before the next scene.
                QApplication::processEvents();
            }
        }
    }
    // Unset before the local scheduler goes out of scope, so the UI scheduler is never left
    // pointing at it.
    setUiScheduler(nullptr);
    return problems;
}

}  // namespace nimbra::screenshots
