#pragma once

namespace nimbra {

// The base of every application event: a small immutable value. It lives with the
// records so that an event several features fire can be declared beside them.
class AppEvent {
public:
    virtual ~AppEvent() = default;
};

}  // namespace nimbra
