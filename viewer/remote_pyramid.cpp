#include "viewer/remote_pyramid.hpp"

namespace tessaro::viewer {

std::shared_ptr<const ViewPyramid> openRemotePyramid(const QString& url, QString& why)
{
    why = url;
    return nullptr;
}

}  // namespace tessaro::viewer
