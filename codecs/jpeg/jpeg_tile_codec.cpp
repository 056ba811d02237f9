#include "codecs/jpeg/jpeg_tile_codec.hpp"
