// GoogleTest inside a Qt application prepared as the program prepares its own (title, icon, style,
// Russian Qt texts), offscreen unless a platform was chosen.
#include <gtest/gtest.h>

#include <QApplication>

#include "ui/application.hpp"

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    tessaro::ui::prepareApplication(app);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
