#pragma once

#include "core/async/scheduler.h"
#include "features/user_feedback/user_feedback_use_case.h"

#include <QList>
#include <QString>

#include <exception>
#include <memory>
#include <optional>

// The feedback use case's double, shared by the feedback controller and screen tests and
// by the screenshot gallery.
namespace nimbra::test {

// Records every message handed to it; answers at once, or after `delay` on the scheduler's
// virtual clock, and then fails with `failure` when one is set.
class ScriptedUserFeedbackUseCase final : public AbstractUserFeedbackUseCase {
public:
    struct Sent {
        QString email;
        QString message;
        QString name;
        bool operator==(const Sent &) const = default;
    };

    explicit ScriptedUserFeedbackUseCase(std::shared_ptr<Scheduler> scheduler = nullptr)
        : scheduler_(std::move(scheduler)) {}

    QList<Sent> sent;
    std::optional<Milliseconds> delay;
    std::exception_ptr failure;
    int shares = 0;

    QCoro::Task<> sendUserFeedback(QString email, QString message, QString name) override {
        sent.append(Sent{email, message, name});
        if (delay) {
            auto wait = scheduler_->delay(*delay);
            co_await std::move(wait);
        }
        if (failure) std::rethrow_exception(failure);
    }
    QCoro::Task<> shareLogsFile() override {
        ++shares;
        co_return;
    }

private:
    std::shared_ptr<Scheduler> scheduler_;
};

}  // namespace nimbra::test
