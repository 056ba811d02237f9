// GoogleTest inside a Qt application, offscreen unless a platform was chosen, with the viewer's
// settings in a folder of the test run's own.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSettings>

#include "tests/support/temp_dir.hpp"
#include "viewer/viewer_window.hpp"

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    tessaro::testsupport::TempDir settings;
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString(settings.path().string()));
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("TessaroTests"));
    QCoreApplication::setApplicationName(QStringLiteral("tessaro-view-tests"));
    tessaro::viewer::setMessageHook([](const QString& text) { ADD_FAILURE() << "unexpected message: " << text.toStdString(); });
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
