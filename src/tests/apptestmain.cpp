// Runs the program's tests inside a GUI application object, as the program
// runs. The platform defaults also cover test discovery, which runs without
// the test environment.
#include <QGuiApplication>

#include <gtest/gtest.h>

namespace {

void setDefault(const char* name, const char* value)
{
    if (qEnvironmentVariableIsEmpty(name))
        qputenv(name, value);
}

} // namespace

int main(int argc, char** argv)
{
    setDefault("QT_QPA_PLATFORM", "offscreen");
    setDefault("QT_QUICK_BACKEND", "software");
    setDefault("LANG", "C.UTF-8");
    ::testing::InitGoogleTest(&argc, argv);
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
