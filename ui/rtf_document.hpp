#pragma once
// Puts a document read by the RTF reader into a Qt text document, for the help view.
#include <QTextDocument>

#include "rtf/rtf_reader.hpp"

namespace tessaro::ui {

// Replaces the whole content of target with the paragraphs of source, keeping their formatting.
void fillTextDocument(const rtf::Document& source, QTextDocument& target);

}  // namespace tessaro::ui
