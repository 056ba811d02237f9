/*
 * Turns a libjpeg failure into a C++ exception: error_exit jumps back to guarded(), which aborts
 * the object and calls raiseFor.
 */
#include "codecs/jpeg/jpeg_library.hpp"

#include <type_traits>

#include "codecs/jpeg/jpeg_errors.hpp"
#include "platform/message_format.hpp"

namespace tessaro::jpeg::detail {

static_assert(std::is_standard_layout_v<ErrorManager>, "libjpeg's part must sit at the start");

namespace {

[[noreturn]] void errorExit(j_common_ptr cinfo)
{
    // The 1 makes setjmp return nonzero, sending guarded() to its abort branch.
    std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

void emitMessage(j_common_ptr, int) {}
void outputMessage(j_common_ptr) {}

}  // namespace

void raiseLibraryError(int code)
{
    RaiseError<EJPEG>(platform::formatMessage(message::JpegError, {code}));
}

void installErrorManager(ErrorManager& errors)
{
    jpeg_std_error(&errors.pub);
    // Set after jpeg_std_error, which would overwrite these handlers.
    errors.pub.error_exit = errorExit;
    errors.pub.emit_message = emitMessage;
    errors.pub.output_message = outputMessage;
}

void raiseFor(ErrorManager& errors)
{
    // Emptied before the throw, so a reused object's next error cannot rethrow this one.
    if (errors.pending) std::rethrow_exception(std::exchange(errors.pending, nullptr));
    raiseLibraryError(errors.pub.msg_code);
}

}  // namespace tessaro::jpeg::detail
