/*
 * Gives every controller a readable class name for logs and keeps the one process-wide observer,
 * which controllers fetch at each step of their life.
 */
#include "core/bloc/bloc_observer.h"

#include "domain/error.h"
#include "core/logger/logger.h"

#include <cxxabi.h>

#include <cstdlib>
#include <mutex>
#include <typeinfo>

namespace nimbra {

QString BlocBase::name() const {
    // typeid of the dereferenced object names the most-derived controller; if demangling fails,
    // the mangled text is kept.
    const char *mangled = typeid(*this).name();
    int status = 0;
    char *demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    QString result = QString::fromLatin1(status == 0 && demangled ? demangled : mangled);
    std::free(demangled);
    result.remove(QStringLiteral("nimbra::"));
    return result;
}

namespace {
std::mutex observerMutex;
std::shared_ptr<BlocObserver> &observerSlot() {
    // Guarded by observerMutex; global() returns a copy of the pointer, so a caller keeps its
    // observer alive even if setGlobal replaces it meanwhile.
    static std::shared_ptr<BlocObserver> observer;
    return observer;
}
}  // namespace

void BlocObserver::setGlobal(std::shared_ptr<BlocObserver> observer) {
    std::lock_guard lock(observerMutex);
    observerSlot() = std::move(observer);
}

std::shared_ptr<BlocObserver> BlocObserver::global() {
    std::lock_guard lock(observerMutex);
    return observerSlot();
}

LoggingBlocObserver::LoggingBlocObserver(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}

void LoggingBlocObserver::onError(const BlocBase &bloc, std::exception_ptr error) {
    logger_->error(bloc.name() + QStringLiteral(" error"), describeException(error));
}

}  // namespace nimbra
