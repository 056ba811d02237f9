// GoogleTest inside a Qt application, offscreen unless a platform was chosen.
#include <gtest/gtest.h>

#include <QApplication>

#include "ui/error_box.hpp"

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setApplicationName(tessaro::ui::ApplicationTitle);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
