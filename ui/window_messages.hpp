#pragma once
// The window speaks Russian: the system's own messages that the engine, the preview and the platform
// word in English for the command line (a source refused, an output folder or a level file that
// cannot be used, a level too large) are shown in the error box in Russian, with the names and
// numbers they carry and the system's reasons translated where the table knows them. The fixed texts
// (the codecs', the number conversion's) and any other message are shown exactly as they are.
#include <QString>
#include <QStringList>
#include <string_view>

namespace tessaro::ui {

QString windowText(std::string_view message);

// The Russian wordings windowText gives, with "%s" and "%d" where their values go.
QStringList windowWordings();

}  // namespace tessaro::ui
