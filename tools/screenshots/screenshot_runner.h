#pragma once

#include <QList>
#include <QSize>
#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

namespace nimbra::screenshots {

// What a scene is being built for.
struct SceneContext {
    QSize size;
    bool dark = false;
    // Reports something that did not render as it should; the run then fails.
    std::function<void(const QString &problem)> fail;
};

// One picture: a window's content built for a size and theme, and an optional step run
// once the window is shown and laid out (opening an overlay, posting a toast).
struct Scene {
    QString name;
    std::function<QWidget *(const SceneContext &)> build;
    std::function<void(QWidget *window, const SceneContext &)> prepare;
};

struct RunOptions {
    QString outDir;
    QString filter;  // only scenes whose name contains this
    QList<QSize> sizes{QSize(420, 760), QSize(1280, 800)};
};

// Renders every scene in the light and the dark theme at every size into
// <outDir>/<scene>_<light|dark>_<w>x<h>.png. Animations run on virtual time, so each
// picture shows the settled state and runs give the same pixels.
class ScreenshotRunner {
public:
    void add(Scene scene);
    const QList<Scene> &scenes() const { return scenes_; }
    // Returns the problems found (empty when every picture rendered).
    QStringList run(const RunOptions &options);

private:
    QList<Scene> scenes_;
};

}  // namespace nimbra::screenshots
