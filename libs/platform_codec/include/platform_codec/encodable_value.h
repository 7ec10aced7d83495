#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace nimbra::host {

class EncodableValue;
using EncodableList = std::vector<EncodableValue>;
using EncodableMap = std::map<EncodableValue, EncodableValue>;
using EncodableBytes = std::vector<std::uint8_t>;

// One value of the method channel: null, a boolean, a 32- or 64-bit integer, a double,
// a UTF-8 text, a byte array, a list or a map. Plain C++ so that the Windows handler,
// built without Qt, shares it with the host.
using EncodableVariant = std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, std::string,
                                      EncodableBytes, EncodableList, EncodableMap>;

// Holds the variant rather than deriving from it, so that std's variant comparisons
// never take part in overload resolution: they recurse into themselves for the list and
// map alternatives and do not compile.
class EncodableValue {
public:
    EncodableValue() = default;
    template <typename T>
        requires(!std::is_same_v<std::decay_t<T>, EncodableValue> && std::is_constructible_v<EncodableVariant, T &&>)
    EncodableValue(T &&value) : value_(std::forward<T>(value)) {}
    // A string literal is a text, never a boolean.
    EncodableValue(const char *text) : value_(std::string(text)) {}

    const EncodableVariant &variant() const { return value_; }
    std::size_t index() const { return value_.index(); }
    bool isNull() const { return std::holds_alternative<std::monostate>(value_); }
    template <typename T>
    bool is() const { return std::holds_alternative<T>(value_); }
    template <typename T>
    const T &as() const { return std::get<T>(value_); }
    template <typename T>
    const T *getIf() const { return std::get_if<T>(&value_); }

    friend bool operator<(const EncodableValue &a, const EncodableValue &b) { return compare(a, b) < 0; }
    friend bool operator==(const EncodableValue &a, const EncodableValue &b) { return compare(a, b) == 0; }

    static int compare(const EncodableValue &a, const EncodableValue &b);

private:
    EncodableVariant value_;
};

// A method call: the method's name and its argument value.
inline int EncodableValue::compare(const EncodableValue &a, const EncodableValue &b) {
    if (a.index() != b.index()) return a.index() < b.index() ? -1 : 1;
    const auto three = [](const auto &x, const auto &y) { return x < y ? -1 : (y < x ? 1 : 0); };
    if (const auto *l = a.getIf<EncodableList>()) {
        const auto &r = b.as<EncodableList>();
        for (std::size_t i = 0; i < l->size() && i < r.size(); ++i) {
            if (const int c = compare((*l)[i], r[i]); c != 0) return c;
        }
        return three(l->size(), r.size());
    }
    if (const auto *l = a.getIf<EncodableMap>()) {
        const auto &r = b.as<EncodableMap>();
        auto li = l->begin();
        auto ri = r.begin();
        for (; li != l->end() && ri != r.end(); ++li, ++ri) {
            if (const int c = compare(li->first, ri->first); c != 0) return c;
            if (const int c = compare(li->second, ri->second); c != 0) return c;
        }
        return three(l->size(), r.size());
    }
    if (const auto *x = a.getIf<double>()) {
        // NaN equals NaN here, so that maps keyed by doubles stay ordered.
        const double y = b.as<double>();
        if (*x != *x || y != y) return (*x != *x) == (y != y) ? 0 : (*x != *x ? 1 : -1);
        return three(*x, y);
    }
    return std::visit(
        [&](const auto &x) -> int {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return 0;
            } else if constexpr (std::is_same_v<T, EncodableList> || std::is_same_v<T, EncodableMap> ||
                                 std::is_same_v<T, double>) {
                return 0;  // handled above
            } else {
                return three(x, b.as<T>());
            }
        },
        a.variant());
}

struct MethodCall {
    std::string method;
    EncodableValue arguments;
};

// A reply: a success value, an error with code, message and details, or "not implemented".
struct MethodResult {
    enum class Kind { Success, Error, NotImplemented };
    Kind kind = Kind::NotImplemented;
    EncodableValue value;  // the success value
    std::string errorCode;
    std::string errorMessage;
    EncodableValue errorDetails;

    static MethodResult success(EncodableValue v = {}) {
        MethodResult r;
        r.kind = Kind::Success;
        r.value = std::move(v);
        return r;
    }
    static MethodResult error(std::string code, std::string message, EncodableValue details = {}) {
        MethodResult r;
        r.kind = Kind::Error;
        r.errorCode = std::move(code);
        r.errorMessage = std::move(message);
        r.errorDetails = std::move(details);
        return r;
    }
    static MethodResult notImplemented() { return {}; }
};

}  // namespace nimbra::host
