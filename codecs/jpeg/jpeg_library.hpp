#pragma once
// Owners of libjpeg's compress and decompress objects. libjpeg reports errors by calling error_exit,
// which must not return; ours longjmps back into guarded(), the only place that calls setjmp, which
// then throws. Every libjpeg call goes through guarded() with nothing but the bare call inside, so the
// jump never passes over a C++ object with a destructor.
#include <csetjmp>
#include <cstddef>
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first
#include <exception>
#include <type_traits>
#include <utility>

#include <jpeglib.h>

namespace tessaro::jpeg::detail {

static_assert(JPEG_LIB_VERSION < 70, "the codec sets every parameter of the 6.2 interface; newer ones add more");

// libjpeg's error manager with the jump target of the guarded call under way. Warnings and trace
// messages are dropped: a damaged stream decodes to whatever the library makes of it.
struct ErrorManager {
    jpeg_error_mgr pub{};  // first member: libjpeg sees only this part
    std::jmp_buf jump{};
    // The error that made the jump: the library's own words, and the first two numbers of its message.
    char text[JMSG_LENGTH_MAX] = {};
    int values[2] = {};
    // An exception a callback of ours caught (a sink or buffer that failed); it is rethrown in place
    // of EJPEG once the jump has landed, so no C++ exception ever unwinds through libjpeg.
    std::exception_ptr pending;
};

// Runs the body of one of our libjpeg callbacks. An exception it throws is kept, and the callback
// then leaves through error_exit with the given code, as a libjpeg error would.
template <typename Body>
void runCallback(j_common_ptr cinfo, int code, Body&& body)
{
    auto& errors = *reinterpret_cast<ErrorManager*>(cinfo->err);
    try {
        std::forward<Body>(body)();
    } catch (...) {
        errors.pending = std::current_exception();
    }
    if (errors.pending) {  // nothing with a destructor is alive in this frame any more
        cinfo->err->msg_code = code;
        (*cinfo->err->error_exit)(cinfo);
    }
}

// Throws EJPEG "JPEG error #<code>".
[[noreturn]] void raiseLibraryError(int code);

// Throws the pending callback exception if there is one, else EJPEG "JPEG error #<msg_code>" with the
// library's words for it.
[[noreturn]] void raiseFor(ErrorManager& errors);

void installErrorManager(ErrorManager& errors);

// Owner of one libjpeg compress or decompress object and its error manager.
template <typename Info>
class LibjpegObject {
    static constexpr bool compress = std::is_same_v<Info, jpeg_compress_struct>;
    static_assert(compress || std::is_same_v<Info, jpeg_decompress_struct>);

public:
    LibjpegObject()
    {
        installErrorManager(errors_);
        info_.err = &errors_.pub;
        if constexpr (compress)
            guarded([this] { jpeg_create_compress(&info_); });
        else
            guarded([this] { jpeg_create_decompress(&info_); });
    }
    ~LibjpegObject()
    {
        if constexpr (compress)
            jpeg_destroy_compress(&info_);
        else
            jpeg_destroy_decompress(&info_);
    }
    LibjpegObject(const LibjpegObject&) = delete;
    LibjpegObject& operator=(const LibjpegObject&) = delete;

    Info& get() { return info_; }

    // Makes one libjpeg call; an error inside it throws here. The object is then aborted, so it can
    // start a new image.
    template <typename Call>
    void guarded(Call&& call)
    {
        if (setjmp(errors_.jump) == 0) {
            std::forward<Call>(call)();
            return;
        }
        if constexpr (compress)
            jpeg_abort_compress(&info_);
        else
            jpeg_abort_decompress(&info_);
        raiseFor(errors_);
    }

private:
    ErrorManager errors_;
    Info info_{};
};

using JpegCompressor = LibjpegObject<jpeg_compress_struct>;
using JpegDecompressor = LibjpegObject<jpeg_decompress_struct>;

}  // namespace tessaro::jpeg::detail
