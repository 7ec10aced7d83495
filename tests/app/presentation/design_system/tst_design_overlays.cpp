/*
 * Checks the overlay widgets over a shown 1280×800 window: the per-window toast host with its
 * queue and timed dismissal, the side drawer's width and Esc handling, and the confirmation
 * dialog's result. A manual scheduler drives every animation and toast timer. settle() advances
 * virtual time and then runs pending events. deleteLaterNow() flushes deferred deletions, so a
 * closed overlay's QPointer can be seen to go null.
 */
#include "presentation/design_system/dialog_frame.h"
#include "presentation/design_system/motion.h"
#include "presentation/design_system/side_drawer.h"
#include "presentation/design_system/toast_host.h"
#include "presentation/theme/theme_controller.h"

#include <QApplication>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace nimbra;

namespace {

class OverlaysTest : public ::testing::Test {
protected:
    OverlaysTest() {
        setUiScheduler(&scheduler);
        theme.makeCurrent();
        window.resize(1280, 800);
        window.show();
        QApplication::processEvents();
    }
    ~OverlaysTest() override { setUiScheduler(nullptr); }

    // The default 400 ms is the step the tests take after opening or closing an overlay before
    // they check it.
    void settle(Milliseconds time = Milliseconds(400)) {
        scheduler.advance(time);
        QApplication::processEvents();
    }
    // Posted DeferredDelete events run only here or inside an event loop; without this, an object
    // that called deleteLater() would still be alive at the check.
    static void deleteLaterNow() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    ManualScheduler scheduler;
    ThemeController theme{scheduler};
    QWidget window;
};

// Builds an info toast that has only a title and a display time in milliseconds.
Toast toast(const char *title, int ms) { return Toast{ToastKind::info, QLatin1String(title), QString(), Milliseconds(ms)}; }

}  // namespace

TEST_F(OverlaysTest, ToastsQueueAndDismissThemselvesOnVirtualTime) {
    ToastHost *host = ToastHost::forWindow(&window);
    EXPECT_EQ(ToastHost::forWindow(&window), host) << "one host per window";
    int hidden = 0;
    QObject::connect(host, &ToastHost::toastHidden, [&hidden] { ++hidden; });

    host->post(toast("first", 3000));
    host->post(toast("second", 2000));
    ASSERT_TRUE(host->current());
    EXPECT_EQ(host->current()->title, QStringLiteral("first"));
    // The second toast waits while the first is shown, so one toast is queued.
    EXPECT_EQ(host->queued(), 1);
    EXPECT_LE(host->geometry().top(), 16) << "at the top of the window";

    // 2990 ms is 10 ms short of the first toast's 3000. The next step adds those 10 ms plus 300
    // more for the hand-over before the second toast is current.
    settle(Milliseconds(2990));
    EXPECT_EQ(host->current()->title, QStringLiteral("first")) << "stays for its whole duration";
    settle(Milliseconds(10 + 300));
    ASSERT_TRUE(host->current());
    EXPECT_EQ(host->current()->title, QStringLiteral("second"));
    EXPECT_EQ(host->queued(), 0);
    EXPECT_EQ(hidden, 1);

    // The second toast's 2000 ms plus the same 300 ms hand-over leaves the host empty, and it then
    // hides.
    settle(Milliseconds(2000 + 300));
    EXPECT_FALSE(host->current());
    EXPECT_TRUE(host->isHidden());

    // A replacing toast takes the place of the shown one and drops the queue.
    host->post(toast("a", 3000));
    // Two toasts are in play, one shown and one queued, just before the replacing post.
    host->post(toast("b", 3000));
    host->postReplacing(toast("invalid code", 3000));
    EXPECT_EQ(host->current()->title, QStringLiteral("invalid code"));
    EXPECT_EQ(host->queued(), 0);
    // Its time starts afresh, and a click ends it early.
    settle(Milliseconds(1000));
    QTest::mouseClick(host, Qt::LeftButton);
    settle(Milliseconds(300));
    EXPECT_FALSE(host->current());
    EXPECT_EQ(scheduler.pendingTimers(), 0) << "no timer left behind";
}

TEST_F(OverlaysTest, DrawerIs335WideFromTheRightAndEscClosesIt) {
    QPointer<SideDrawer> drawer = new SideDrawer(&window);
    QSignalSpy closed(drawer.data(), &Overlay::closed);
    drawer->open();
    settle();
    EXPECT_EQ(drawer->panel()->width(), 335);
    EXPECT_EQ(drawer->panel()->geometry().right(), window.width() - 1) << "against the right edge";
    EXPECT_EQ(drawer->geometry(), window.rect()) << "the scrim covers the window";

    // A window narrower than 335 pixels caps the panel at the window's 320.
    window.resize(320, 700);
    QApplication::processEvents();
    EXPECT_EQ(drawer->panel()->width(), 320) << "never wider than the window";

    // Esc goes to whatever widget has the focus, or to the drawer itself when nothing does.
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : drawer.data(), Qt::Key_Escape);
    EXPECT_FALSE(drawer->isOpen());
    settle();
    EXPECT_EQ(closed.count(), 1);
    deleteLaterNow();
    EXPECT_TRUE(drawer.isNull()) << "a closed drawer goes away";
}

TEST_F(OverlaysTest, DialogReportsItsButtonOrRejectedForEsc) {
    DialogFrame *dialog = DialogFrame::confirmation(&window, QStringLiteral("Delete subscription"), QStringLiteral("Sure?"),
                                                    QStringLiteral("Cancel"), QStringLiteral("Delete"), true);
    QSignalSpy finished(dialog, &DialogFrame::finished);
    dialog->open();
    settle();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    ASSERT_EQ(finished.count(), 1);
    // Esc ends the dialog with DialogFrame::rejected rather than with a button's index.
    EXPECT_EQ(finished.at(0).at(0).toInt(), DialogFrame::rejected);
    settle();
    deleteLaterNow();

    DialogFrame *second = DialogFrame::confirmation(&window, QStringLiteral("Delete subscription"), QString(),
                                                    QStringLiteral("Cancel"), QStringLiteral("Delete"), true);
    QSignalSpy chosen(second, &DialogFrame::finished);
    second->open();
    settle();
    const auto buttons = second->findChildren<AppButton *>();
    ASSERT_EQ(buttons.size(), 2);
    // The last of the two buttons reports 1. The later click on the first button lands while the
    // dialog is closing, so only one result is emitted.
    QTest::mouseClick(buttons.last(), Qt::LeftButton);
    QTest::mouseClick(buttons.first(), Qt::LeftButton);  // already closing: ignored
    ASSERT_EQ(chosen.count(), 1);
    EXPECT_EQ(chosen.at(0).at(0).toInt(), 1);
}
