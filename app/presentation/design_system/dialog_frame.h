#pragma once

#include "presentation/design_system/app_button.h"
#include "presentation/design_system/overlay.h"
#include "presentation/design_system/text_label.h"

#include <optional>

class QBoxLayout;
class QVBoxLayout;

namespace nimbra {


// A centred dialog card over a scrim: optional icon, title, message, extra content
// and a row of buttons (stacked on narrow windows). Every button closes the dialog
// and reports its result through finished; Esc and the scrim report `rejected`.
class DialogFrame final : public Overlay {
    Q_OBJECT
public:
    static constexpr int rejected = -1;

    DialogFrame(QWidget *host, const QString &title, const QString &message);

    // Buttons appear in the order added; the last one is the main action.
    AppButton *addButton(const QString &text, ButtonVariant variant, int result);
    void setIcon(std::optional<Icon> icon, TextTone tone = TextTone::accent);
    // Room for extra content between the message and the buttons.
    QVBoxLayout *contentLayout() const { return extra_; }
    int result() const { return result_; }

    // A question with "cancel" (result 0) and a confirming button (result 1), red when
    // the action destroys something.
    static DialogFrame *confirmation(QWidget *host, const QString &title, const QString &message,
                                     const QString &cancelText, const QString &confirmText, bool destructive = false);
    // A message with one button (result 1).
    static DialogFrame *information(QWidget *host, const QString &title, const QString &message, const QString &okText);

Q_SIGNALS:
    void finished(int result);

protected:
    void layoutPanel() override;
    QRect panelArea() const override;
    QWidget *initialFocus() const override;
    void dismiss() override;

private:
    void finish(int result);

    SurfacePanel *panel_;
    class IconBadge;
    IconBadge *icon_;
    TextLabel *title_;
    TextLabel *message_;
    QVBoxLayout *extra_;
    QBoxLayout *buttons_;
    QList<AppButton *> buttonList_;
    int result_ = rejected;
    bool finished_ = false;
};

}  // namespace nimbra
