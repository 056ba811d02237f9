/*
 * Turns libjpeg's errors into C++ exceptions. errorExit, hooked in by installErrorManager, saves
 * the message and jumps back to the setjmp; raiseFor then throws from there, outside the library's
 * frames.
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
    auto* errors = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, errors->text);
    // msg_parm is a union of numbers and a string, so these values mean something only for a
    // message with numeric parameters.
    errors->values[0] = cinfo->err->msg_parm.i[0];
    errors->values[1] = cinfo->err->msg_parm.i[1];
    std::longjmp(errors->jump, 1);
}

void emitMessage(j_common_ptr, int) {}
void outputMessage(j_common_ptr) {}

}  // namespace

void raiseLibraryError(int code)
{
    // The library's words for the code, from its own table, without a decompress object.
    jpeg_error_mgr manager{};
    jpeg_std_error(&manager);
    jpeg_common_struct info{};
    info.err = &manager;
    // Set after jpeg_std_error, which resets msg_code to 0.
    manager.msg_code = code;
    char text[JMSG_LENGTH_MAX] = {};
    (*manager.format_message)(&info, text);
    throw EJPEG(platform::formatMessage(message::JpegError, {code}), code, text);
}

void installErrorManager(ErrorManager& errors)
{
    // Fills in every hook with libjpeg's default, so ours must be set after it.
    jpeg_std_error(&errors.pub);
    errors.pub.error_exit = errorExit;
    errors.pub.emit_message = emitMessage;
    errors.pub.output_message = outputMessage;
}

void raiseFor(ErrorManager& errors)
{
    // Emptied before the rethrow, or the next libjpeg error on this object would throw the old
    // exception again.
    if (errors.pending) std::rethrow_exception(std::exchange(errors.pending, nullptr));
    throw EJPEG(platform::formatMessage(message::JpegError, {errors.pub.msg_code}), errors.pub.msg_code, errors.text, errors.values[0],
               errors.values[1]);
}

}  // namespace tessaro::jpeg::detail
