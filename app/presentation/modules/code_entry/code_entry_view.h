#pragma once

#include "core/utils/subscription.h"
#include "presentation/app/app_context.h"

#include <QStringList>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>
#include <optional>

namespace nimbra {

class AppButton;
class AppLocalization;
class AppTextField;
class CodeEntryBloc;
struct CodeEntryState;

// "/code_entry": the access code (or a whole subscription link) goes in here, by typing,
// pasting or a deep link; a valid one opens the activation screen.
class CodeEntryView final : public QWidget {
    Q_OBJECT
public:
    CodeEntryView(std::unique_ptr<CodeEntryBloc> bloc, const AppContext &context, QWidget *parent = nullptr);
    ~CodeEntryView() override;

    // The system clipboard's text, when it holds text: what the controller reads on paste.
    static std::optional<QString> clipboardText();

    AppTextField *codeField() const { return field_; }
    AppButton *activateButton() const { return activate_; }

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void render(const CodeEntryState &state);
    void submit();

    std::shared_ptr<AppLocalization> localization_;
    std::unique_ptr<CodeEntryBloc> bloc_;
    Subscription states_;
    Subscription effects_;
    QWidget *form_ = nullptr;
    QVBoxLayout *pageColumn_ = nullptr;
    AppTextField *field_ = nullptr;
    AppButton *activate_ = nullptr;
    QStringList sentCodes_;  // typed codes the controller has not answered yet
};

}  // namespace nimbra
