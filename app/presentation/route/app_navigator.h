#pragma once

#include "presentation/route/app_router.h"

#include <QPointer>
#include <QStackedWidget>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

namespace nimbra {

// The root view's one navigator: a stack of pages built by the router. Pushing,
// replacing and "replacing everything" fade the new page in over 300 ms. Screens find it
// with AppNavigator::of(this).
class AppNavigator final : public QWidget {
    Q_OBJECT
public:
    explicit AppNavigator(std::shared_ptr<AppRouter> router, QWidget *parent = nullptr);
    ~AppNavigator() override;

    // False when the router has no such route (nothing changes).
    bool pushNamed(const QString &name, QVariant arguments = {});
    bool pushReplacementNamed(const QString &name, QVariant arguments = {});
    bool pushNamedAndRemoveAll(const QString &name, QVariant arguments = {});
    bool canPop() const { return pages_.size() > 1; }
    void pop();

    QStringList routeNames() const;
    QString currentRoute() const { return pages_.empty() ? QString() : pages_.back().settings.name; }
    QWidget *currentPage() const { return pages_.empty() ? nullptr : pages_.back().page.data(); }
    bool isAnimating() const { return animating_; }
    // Ends a running transition at once (tests, screenshots).
    void finishTransition();

    // The navigator above `widget`, or none.
    static AppNavigator *of(const QWidget *widget);

Q_SIGNALS:
    // After every change of the stack: (route now on top, the one it replaced or left).
    void routeChanged(const QString &current, const QString &previous);

private:
    struct Page {
        QPointer<QWidget> page;
        RouteSettings settings;
    };
    enum class Mode { Push, Replace, ReplaceAll };
    bool open(const QString &name, QVariant arguments, Mode mode);
    void show(QWidget *page);

    std::shared_ptr<AppRouter> router_;
    QStackedWidget *stack_;
    std::vector<Page> pages_;
    QPointer<QWidget> fadeCover_;
    bool animating_ = false;
};

}  // namespace nimbra
