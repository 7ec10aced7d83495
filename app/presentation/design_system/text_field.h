#pragma once

#include "presentation/design_system/icons.h"

#include <QWidget>

#include <optional>

class QLabel;
class QLineEdit;

namespace nimbra {

class AppButton;
class IconButton;

// A one-line text field: a rounded box with an optional leading icon and, at its end,
// a paste control while it is empty and a clear control once it has text. An error
// state outlines the box in the danger colour with the message below it.
class AppTextField final : public QWidget {
    Q_OBJECT
public:
    explicit AppTextField(QWidget *parent = nullptr);

    QString text() const;
    // Replaces the text and puts the cursor at its end (used when the controller's
    // state brings a new value, for example a pasted or deep-linked code).
    void setText(const QString &text);
    void setPlaceholder(const QString &placeholder);
    void setLeadingIcon(std::optional<Icon> icon);

    // The paste control's label; empty (the default) shows no paste control.
    void setPasteText(const QString &label);
    // When on (the default), the paste control fills the field with the clipboard's
    // text, trimmed; either way it emits pasteRequested.
    void setPastesFromClipboard(bool on);
    // Whether a clear control shows while there is text (on by default).
    void setClearable(bool clearable);

    // A non-empty message puts the field in its error state.
    void setErrorText(const QString &message);
    QString errorText() const { return error_; }

    void setPassword(bool password);
    QLineEdit *lineEdit() const { return edit_; }

Q_SIGNALS:
    void textChanged(const QString &text);  // every change, typed or set
    void submitted(const QString &text);    // the Enter key
    void pasteRequested();
    void cleared();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    class Frame;
    void updateControls();
    void pasteFromClipboard();
    void applyColors();

    Frame *frame_;
    QLineEdit *edit_;
    AppButton *paste_;
    IconButton *clear_;
    QLabel *errorLabel_;
    QString error_;
    bool pastesFromClipboard_ = true;
    bool clearable_ = true;
    std::optional<Icon> icon_;
    bool keyboardFocus_ = false;
    friend class Frame;
};

}  // namespace nimbra
