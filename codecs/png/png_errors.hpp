/*
 * Gives each kind of PNG failure its own exception type, with the message texts kept apart from
 * the types so that one text can serve several places. The types are siblings, so a handler for
 * one does not catch another; code that wants them all has to catch the common base.
 */
#pragma once
// The error classes of the PNG codec and their messages. Every class derives directly from
// tessaro::Exception; RaiseError<E>(message::...) throws one.
#include <string_view>

#include "platform/exception.hpp"

namespace tessaro::png {

// Raised when a chunk is assigned from an incompatible class and when a palette index is out of
// range. Despite its general name it is not a base of the other classes.
class EPngError : public Exception {
public:
    using Exception::Exception;
};
class EPNGHeaderNotPresent : public Exception {
public:
    using Exception::Exception;
};
// Raised by TChunk::loadData after both the data and the stored CRC have been read, so the stream
// already stands behind the bad chunk.
class EPngInvalidCRC : public Exception {
public:
    using Exception::Exception;
};
// Covers a header shorter than 13 bytes, a side of zero, and a pair of colour type and bit depth
// that is not a standard one.
class EPngInvalidIHDR : public Exception {
public:
    using Exception::Exception;
};
class EPNGMissingMultipleIDAT : public Exception {
public:
    using Exception::Exception;
};
// Raised by the zTXt chunk for both directions, inflating and deflating; the message tells which
// one failed.
class EPNGZLIBError : public Exception {
public:
    using Exception::Exception;
};
// Raised for a palette whose length is not a multiple of 3 or exceeds 256 entries, and also for a
// transparency chunk longer than 256 bytes.
class EPNGInvalidPalette : public Exception {
public:
    using Exception::Exception;
};
class EPNGInvalidFileHeader : public Exception {
public:
    using Exception::Exception;
};
class EPNGIHDRNotFirst : public Exception {
public:
    using Exception::Exception;
};
// Raised by the header chunk before any pixel storage is made for the refused size.
class EPNGSizeExceeds : public Exception {
public:
    using Exception::Exception;
};
class EPNGUnknownCriticalChunk : public Exception {
public:
    using Exception::Exception;
};
// Raised when the header names a compression method other than 0.
class EPNGUnknownCompression : public Exception {
public:
    using Exception::Exception;
};
// Raised when the header's interlace method is above 1.
class EPNGUnknownInterlace : public Exception {
public:
    using Exception::Exception;
};
class EPngUnexpectedEnd : public Exception {
public:
    using Exception::Exception;
};
class EPNGNoImageData : public Exception {
public:
    using Exception::Exception;
};
// Declared by the family; only EPNGOutMemory is raised, when the pixel storage cannot be allocated.
class EPNGMissingPalette : public Exception {
public:
    using Exception::Exception;
};
class EPNGNotExists : public Exception {
public:
    using Exception::Exception;
};
class EPNGCouldNotLoadResource : public Exception {
public:
    using Exception::Exception;
};
class EPNGOutMemory : public Exception {
public:
    using Exception::Exception;
};
class EPNGCannotChangeTransparent : public Exception {
public:
    using Exception::Exception;
};

namespace message {
// These views refer to string literals, which live as long as the program, so they can be kept
// without copying. As inline constants they may be included from many source files and still be
// one object each.
inline constexpr std::string_view AddExistentChunk =
    "The program tried to add a existent critical chunk to the current image which is not allowed.";
inline constexpr std::string_view AddToInvalidImage =
    "It's not allowed to add a new chunk because the current image is invalid.";
inline constexpr std::string_view IncompatibleChunks = "The chunks must be compatible to be assigned.";
inline constexpr std::string_view NoSuchPaletteEntry = "There is no such palette entry.";
inline constexpr std::string_view CannotResize =
    R"(The "Portable Network Graphics" image can not be resize by changing width and height properties. Try assigning the image from a bitmap.)";
inline constexpr std::string_view HeaderNotPresent =
    "This operation is not valid because the current image contains no valid header.";
inline constexpr std::string_view InvalidCrc =
    R"(This "Portable Network Graphics" image is not valid because it contains invalid pieces of data (crc error))";
inline constexpr std::string_view InvalidIhdr =
    R"(The "Portable Network Graphics" image could not be loaded because one of its main piece of data (ihdr) might be corrupted)";
inline constexpr std::string_view MissingImageParts =
    R"(This "Portable Network Graphics" image is invalid because it has missing image parts.)";
// Followed by the inflate status text of zlibStatusText.
inline constexpr std::string_view InvalidCompressedData =
    "Could not decompress the image because it contains invalid compressed data.\r\n Description: ";
// Raised by the writer when deflate reports an error or stops making progress; followed by the
// deflate status text of zlibStatusText.
inline constexpr std::string_view CompressionFailed =
    "Could not compress the image because the compressor reported an error.\r\n Description: ";
// Used by the palette chunk and by the transparency chunk, so the wording has to fit both.
inline constexpr std::string_view InvalidPalette =
    R"(The "Portable Network Graphics" image contains an invalid palette.)";
inline constexpr std::string_view InvalidFileHeader =
    R"(The file being readed is not a valid "Portable Network Graphics" image because it contains an invalid header. This file may be corruped, try obtaining it again.)";
// An ordinary literal with escaped quotes, because the line break \r\n would be taken literally
// inside a raw string.
inline constexpr std::string_view IhdrNotFirst =
    "This \"Portable Network Graphics\" image is not supported or it might be invalid.\r\n(IHDR chunk is not the first)";
// The limit is spelled out in the text, so it has to be changed together with maxSide in
// TChunkIHDR::LoadFromStream.
inline constexpr std::string_view SizeExceeds =
    R"(This "Portable Network Graphics" image is not supported because either it's width or height exceeds the maximum size, which is 65535 pixels length.)";
inline constexpr std::string_view UnknownCriticalChunk =
    R"(This "Portable Network Graphics" image contains an unknown critical part which could not be decoded.)";
inline constexpr std::string_view UnknownCompression =
    R"(This "Portable Network Graphics" image is encoded with an unknown compression scheme which could not be decoded.)";
inline constexpr std::string_view UnknownInterlace =
    R"(This "Portable Network Graphics" image uses an unknown interlace scheme which could not be decoded.)";
inline constexpr std::string_view UnexpectedEnd =
    R"(This "Portable Network Graphics" image is invalid because the decoder found an unexpected end of the file.)";
inline constexpr std::string_view NoImageData = R"(This "Portable Network Graphics" image contains no data.)";
// The conversion error (EConvertError) of assigning an image without a header to a raster.
inline constexpr std::string_view CannotAssignToRaster = "Cannot assign a TPNGObject without a header to a raster";
// Goes with EPNGOutMemory, for the pixel rows and the alpha plane alike.
inline constexpr std::string_view OutOfMemory =
    R"(There is not enough memory to hold the pixels of this "Portable Network Graphics" image.)";
}  // namespace message

// The status texts appended to the zlib messages, for the statuses -6 to 2; any other status gives
// an empty text.
std::string_view zlibStatusText(int status);

}  // namespace tessaro::png
