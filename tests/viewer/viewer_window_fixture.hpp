#pragma once
// What the window tests of the viewer begin with: the settings cleared, the messages the window shows
// collected while a test runs (one shown after it fails the test), and a window of their own, shown.
#include <gtest/gtest.h>

#include <QSettings>
#include <QSize>
#include <QStringList>
#include <QTest>

#include <cstdint>
#include <memory>
#include <optional>

#include "tests/viewer/viewer_fixture.hpp"
#include "viewer/viewer_window.hpp"

namespace tessaro::testsupport {

class ViewerWindowFixture : public testing::Test {
protected:
    void SetUp() override
    {
        QSettings().clear();
        // The zoom steps take effect at once, as the tests look right after them (one test glides).
        QSettings().setValue(QStringLiteral("zoomAnimated"), false);
        viewer::setMessageHook([this](const QString& text) { messages_ << text; });
    }
    void TearDown() override
    {
        viewer::setMessageHook([](const QString& text) { ADD_FAILURE() << "unexpected message: " << text.toStdString(); });
    }
    // A window on two worker threads, of `size` when one is given.
    std::unique_ptr<viewer::ViewerWindow> makeWindow(std::optional<std::int64_t> budget = std::nullopt, QSize size = {})
    {
        auto w = std::make_unique<viewer::ViewerWindow>(budget, 2);
        if (size.isValid()) w->resize(size);
        w->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(w.get()));
        return w;
    }
    TempDir dir_;
    QStringList messages_;
};

}  // namespace tessaro::testsupport
