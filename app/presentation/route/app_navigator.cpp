/*
 * Keeps a stack of router-built pages inside a QStackedWidget and fades each newly shown page in.
 * open serves all three push modes: it builds the route, updates the page list, shows the new page
 * and only then removes the pages it displaced; pop shows the page beneath. Both emit routeChanged
 * once the stack is settled, and each new fade first finishes any running one.
 */
#include "presentation/route/app_navigator.h"

#include <QGraphicsOpacityEffect>
#include <QPropertyAnimation>
#include <QVBoxLayout>

namespace nimbra {

AppNavigator::AppNavigator(std::shared_ptr<AppRouter> router, QWidget *parent)
    : QWidget(parent), router_(std::move(router)), stack_(new QStackedWidget(this)) {
    setObjectName(QStringLiteral("navigator"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(stack_);
}

AppNavigator::~AppNavigator() = default;

AppNavigator *AppNavigator::of(const QWidget *widget) {
    // The search starts at the parent, so a navigator asking about itself finds only an enclosing
    // navigator.
    for (QWidget *w = widget ? widget->parentWidget() : nullptr; w; w = w->parentWidget()) {
        if (auto *navigator = qobject_cast<AppNavigator *>(w)) return navigator;
    }
    return nullptr;
}

bool AppNavigator::pushNamed(const QString &name, QVariant arguments) {
    return open(name, std::move(arguments), Mode::Push);
}
bool AppNavigator::pushReplacementNamed(const QString &name, QVariant arguments) {
    return open(name, std::move(arguments), Mode::Replace);
}
bool AppNavigator::pushNamedAndRemoveAll(const QString &name, QVariant arguments) {
    return open(name, std::move(arguments), Mode::ReplaceAll);
}

bool AppNavigator::open(const QString &name, QVariant arguments, Mode mode) {
    auto route = router_->generateRoute({name, std::move(arguments)});
    // When the router has no row or the row builds no page, the stack is left untouched.
    if (!route || !route->page) return false;
    const QString previous = currentRoute();
    std::vector<Page> removed;
    // Replace on an empty stack acts as a plain push.
    if (mode == Mode::Replace && !pages_.empty()) {
        removed.push_back(std::move(pages_.back()));
        pages_.pop_back();
    } else if (mode == Mode::ReplaceAll) {
        removed = std::move(pages_);
        pages_.clear();
    }
    pages_.push_back({route->page, route->settings});
    stack_->addWidget(route->page);
    show(route->page);
    // Pages that left the stack go once the new one is up (their controllers close with them).
    for (Page &page : removed) {
        if (page.page) {
            stack_->removeWidget(page.page);
            // Deleting later lets a page that triggered this change from its own handler return
            // before it is destroyed.
            page.page->deleteLater();
        }
    }
    Q_EMIT routeChanged(name, previous);
    return true;
}

void AppNavigator::pop() {
    // canPop needs two pages, so pages_.back() below still has a page to show after the top one
    // leaves.
    if (!canPop()) return;
    const QString previous = currentRoute();
    Page leaving = std::move(pages_.back());
    pages_.pop_back();
    show(pages_.back().page);
    if (leaving.page) {
        stack_->removeWidget(leaving.page);
        leaving.page->deleteLater();
    }
    Q_EMIT routeChanged(currentRoute(), previous);
}

QStringList AppNavigator::routeNames() const {
    QStringList names;
    for (const Page &page : pages_) names << page.settings.name;
    return names;
}

void AppNavigator::show(QWidget *page) {
    if (!page) return;
    stack_->setCurrentWidget(page);
    // Ends the previous page's fade first; fadeCover_ still points at that page until it is
    // reassigned below.
    finishTransition();
    // The new page fades in from transparent over 300 ms.
    auto *effect = new QGraphicsOpacityEffect(page);
    effect->setOpacity(0.0);
    page->setGraphicsEffect(effect);
    // The animation is parented to the page, which is how finishTransition finds it through
    // findChildren.
    auto *animation = new QPropertyAnimation(effect, "opacity", page);
    animation->setDuration(FadePageRouteBuilder::kTransitionMs);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    animating_ = true;
    QPointer<QWidget> target(page);
    connect(animation, &QPropertyAnimation::finished, this, [this, target] {
        animating_ = false;
        // Painting through an effect costs: drop it once the page is fully shown.
        if (target) target->setGraphicsEffect(nullptr);
    });
    fadeCover_ = page;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void AppNavigator::finishTransition() {
    if (!animating_ || !fadeCover_) {
        animating_ = false;
        return;
    }
    // Jumping each animation to its end before stopping leaves the previous page at full opacity
    // rather than frozen half-faded.
    const auto animations = fadeCover_->findChildren<QPropertyAnimation *>();
    for (QPropertyAnimation *animation : animations) {
        animation->setCurrentTime(animation->duration());
        animation->stop();
    }
    fadeCover_->setGraphicsEffect(nullptr);
    animating_ = false;
}

}  // namespace nimbra
