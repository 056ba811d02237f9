#pragma once
// Errors of the main window's own commands, its question on closing during a run, and the texts the
// error box falls back on for errors that carry no message of the system.
#include <string_view>

#include "platform/exception.hpp"

namespace tessaro::ui {

// A command that needs a source (the start, the preview) while no source has been read.
class ENoSource : public tessaro::Exception {
public:
    using Exception::Exception;
};

// The start or the preview with a method text that is neither of the list's two.
class EUnknownMethod : public tessaro::Exception {
public:
    using Exception::Exception;
};

namespace message {
inline constexpr std::string_view UnknownMethod = R"(Неизвестный метод сжатия "%s": выберите в списке jpeg или png)";
// Closing the window while a conversion runs.
inline constexpr std::string_view CloseDuringRun =
    "Идёт конвертирование. Остановить его и закрыть окно?\n\n"
    "Как после «СТОП», каждый уровень сохранится с уже готовыми ячейками.";
inline constexpr std::string_view StopAndClose = "Остановить и закрыть";
inline constexpr std::string_view GoOn = "Продолжить";
inline constexpr std::string_view NoSourceRead = "Исходный файл не прочитан: откройте его кнопкой с жёлтой папкой";
inline constexpr std::string_view OutOfMemory = "Не хватает памяти";
inline constexpr std::string_view UnknownError = "Неизвестная ошибка";
}  // namespace message

}  // namespace tessaro::ui
