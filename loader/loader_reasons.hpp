#pragma once
// The image loader's own reasons for refusing a file, the last part of its open message: worded once,
// for the module that gives them and the window that translates them. Each "%s" and "%d" is filled in
// order.
#include <string_view>

namespace tessaro::loader::reason {

inline constexpr std::string_view KindsRead =
    "BMP, TIFF, PNG, JPEG, PPM/PGM/PBM/PFM, WebP, JPEG 2000, HEIF/AVIF, GIF, JPEG XL, OpenEXR and slides";
// Then the kinds read.
inline constexpr std::string_view HoldsText = "it holds text, not an image (the kinds read: %s)";
inline constexpr std::string_view NoKindRead = "it is no image of a kind read (the kinds read: %s)";
// The kind, then the kinds read.
inline constexpr std::string_view KindNotRead = "it is a %s file, a kind not read (the kinds read: %s)";
inline constexpr std::string_view UnnamedKindNotRead = "it is of a kind not read (the kinds read: %s)";
inline constexpr std::string_view Empty = "it is empty";
// What is decoded whole (one of those below), the width, the height, then the limit.
inline constexpr std::string_view PastPixelLimit = "%s is decoded whole, and its %d x %d pixels pass the limit of %d pixels for such an image";

// What its decoder, or the turn upright, holds whole.
inline constexpr std::string_view WholeGif = "a GIF";
inline constexpr std::string_view WholeWebp = "a WebP";
inline constexpr std::string_view WholeHeif = "a HEIF";
inline constexpr std::string_view WholeAvif = "an AVIF";
inline constexpr std::string_view WholeJpegXl = "a JPEG XL";
inline constexpr std::string_view WholeJpeg2000 = "a JPEG 2000 of one tile";
inline constexpr std::string_view WholeProgressiveJpeg = "a progressive JPEG";
inline constexpr std::string_view WholeInterlacedPng = "an interlaced PNG";
inline constexpr std::string_view WholeTurned = "an image turned upright";

}  // namespace tessaro::loader::reason
