#pragma once
// What the viewer's window tests share: a path as Qt takes it, and a wait for a view's frame to be
// complete (every cell it shows decoded, damaged or empty).
#include <QString>
#include <QTest>

#include <string>

#include "viewer/pyramid_view.hpp"

namespace tessaro::testsupport {

inline QString q(const std::string& s) { return QString::fromStdString(s); }

inline bool waitComplete(viewer::PyramidView& view)
{
    return QTest::qWaitFor([&] { return view.frameComplete(); }, 30000);
}

}  // namespace tessaro::testsupport
