#include <gtest/gtest.h>

#ifdef NIMBRA_TEST_WIDGETS
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

// Every test runs with a Qt application so that the event loop, timers and
// coroutines behave as they do in the client.
int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    TestApplication app(argc, argv);
    TestApplication::setApplicationName(QStringLiteral("nimbra-tests"));
    return RUN_ALL_TESTS();
}
