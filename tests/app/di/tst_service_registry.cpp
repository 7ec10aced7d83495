/*
 * Exercises ServiceRegistry's kinds of registration and their resolution. Eager singletons give
 * back the stored pointer, lazy singletons build once at the first get, and factories build at
 * every get. Named registrations live beside unnamed ones of the same type. The async test holds a
 * lazy builder suspended to show that two getAsync calls share one build. Builders receive the
 * registry and can resolve other services through it, which is also how a builder that asks for
 * its own type is caught as a cycle.
 */
#include "di/service_registry.h"
#include "test_support.h"

using namespace nimbra;

namespace {
// Abstract key type, so a lazy singleton can be registered under the base while Greeter itself is
// registered as a factory.
struct AbstractGreeter {
    virtual ~AbstractGreeter() = default;
    virtual QString greet() const = 0;
};
struct Greeter final : AbstractGreeter {
    explicit Greeter(QString word) : word(std::move(word)) {}
    QString greet() const override { return word; }
    QString word;
};
struct Counter {
    int value = 0;
};
}  // namespace

TEST(ServiceRegistry, LifetimesOfEachKindOfRegistration) {
    ServiceRegistry registry;
    int lazyBuilds = 0;
    auto eager = std::make_shared<Counter>();
    registry.registerSingleton<Counter>(eager);
    // lazyBuilds is captured by reference to count how often the builder really runs.
    registry.registerLazySingleton<AbstractGreeter>([&](ServiceRegistry &) {
        ++lazyBuilds;
        return std::make_shared<Greeter>(QStringLiteral("hello"));
    });
    // The factory resolves the unnamed AbstractGreeter inside its builder, so each Greeter it
    // builds says hello followed by !.
    registry.registerFactory<Greeter>([](ServiceRegistry &r) {
        return std::make_shared<Greeter>(r.get<AbstractGreeter>()->greet() + QStringLiteral("!"));
    });
    // The same type under the name normal is a separate registration: it does not clash with the
    // unnamed one and yields a different instance.
    registry.registerLazySingleton<AbstractGreeter>(
        [](ServiceRegistry &) { return std::make_shared<Greeter>(QStringLiteral("normal")); }, QStringLiteral("normal"));

    EXPECT_EQ(registry.get<Counter>(), eager);
    EXPECT_EQ(lazyBuilds, 0) << "a lazy singleton is built at first resolution";
    auto a = registry.get<AbstractGreeter>();
    auto b = registry.get<AbstractGreeter>();
    EXPECT_EQ(a, b);
    EXPECT_EQ(lazyBuilds, 1);
    auto f1 = registry.get<Greeter>();
    auto f2 = registry.get<Greeter>();
    EXPECT_NE(f1, f2) << "a factory builds at every resolution";
    EXPECT_EQ(f1->greet(), QStringLiteral("hello!"));
    EXPECT_EQ(registry.get<AbstractGreeter>(QStringLiteral("normal"))->greet(), QStringLiteral("normal"));
    EXPECT_NE(registry.get<AbstractGreeter>(QStringLiteral("normal")), a);
}

TEST(ServiceRegistry, AsynchronousRegistrationsShareOneCreation) {
    ServiceRegistry registry;
    int builds = 0;
    std::coroutine_handle<> gate;
    // An awaitable that never resumes on its own: it parks the coroutine handle in gate, so the
    // test decides when the lazy build finishes.
    struct Gate {
        std::coroutine_handle<> *slot;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) { *slot = h; }
        void await_resume() const noexcept {}
    };
    static_assert(std::is_trivially_destructible_v<Gate>);
    registry.registerLazySingletonAsync<Counter>([&](ServiceRegistry &) -> QCoro::Task<std::shared_ptr<Counter>> {
        ++builds;
        co_await Gate{&gate};
        co_return std::make_shared<Counter>(Counter{7});
    });
    registry.registerFactoryAsync<Greeter>([](ServiceRegistry &) -> QCoro::Task<std::shared_ptr<Greeter>> {
        co_return std::make_shared<Greeter>(QStringLiteral("async"));
    });

    // Both requests start while the build is suspended at the gate. The second must join the first
    // instead of running the builder again, which builds == 1 checks.
    auto first = registry.getAsync<Counter>();
    auto second = registry.getAsync<Counter>();
    // The gate holds a handle only if the first getAsync has already started the builder. Resuming
    // it lets both tasks complete.
    ASSERT_TRUE(gate);
    gate.resume();
    auto a = test::await(std::move(first));
    auto b = test::await(std::move(second));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->value, 7);
    EXPECT_EQ(builds, 1);
    EXPECT_EQ(registry.get<Counter>(), a) << "once created it also resolves synchronously";
    EXPECT_EQ(test::await(registry.getAsync<Greeter>())->greet(), QStringLiteral("async"));
    // An async factory cannot be resolved through the synchronous get and throws Error.
    EXPECT_THROW(registry.get<Greeter>(), Error);
}

TEST(ServiceRegistry, MistakesAreClearErrors) {
    ServiceRegistry registry;
    EXPECT_THROW(registry.get<Counter>(), Error);
    registry.registerSingleton<Counter>(std::make_shared<Counter>());
    EXPECT_THROW(registry.registerSingleton<Counter>(std::make_shared<Counter>()), Error);
    // The builder asks for its own type, so resolving Greeter re-enters the registration being
    // built. This must come out as an Error, not as endless recursion.
    registry.registerLazySingleton<Greeter>([](ServiceRegistry &r) { return r.get<Greeter>(); });
    try {
        registry.get<Greeter>();
        FAIL() << "a cycle must be reported";
    } catch (const Error &e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("depends on itself")));
    }
}
