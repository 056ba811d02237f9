#pragma once
// Errors of the main window's own commands, and the texts the error box falls back on for errors
// that carry no message of the system.
#include <string_view>

#include "platform/exception.hpp"

namespace tessaro::ui {

// A command that needs a source (the start, the preview) while no source has been read.
class ENoSource : public tessaro::Exception {
public:
    using Exception::Exception;
};

namespace message {
inline constexpr std::string_view NoSourceRead = "Исходный файл не прочитан: откройте его кнопкой с жёлтой папкой";
inline constexpr std::string_view OutOfMemory = "Не хватает памяти";
inline constexpr std::string_view UnknownError = "Неизвестная ошибка";
}  // namespace message

}  // namespace tessaro::ui
