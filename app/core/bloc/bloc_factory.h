#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace nimbra {

// Makes a new controller each time a screen opens, given what only the screen knows then
// (the code being activated, the start-up theme). The composition root registers one per
// controller, so a screen gets its controller and never the services behind it.
template <typename Bloc, typename... Args>
class BlocFactory {
public:
    using Make = std::function<std::unique_ptr<Bloc>(Args...)>;

    BlocFactory() = default;
    explicit BlocFactory(Make make) : make_(std::move(make)) {}

    std::unique_ptr<Bloc> create(Args... args) const { return make_(std::move(args)...); }
    explicit operator bool() const { return static_cast<bool>(make_); }

private:
    Make make_;
};

}  // namespace nimbra
