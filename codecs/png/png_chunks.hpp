#pragma once
// The chunk objects of a PNG image and the registry of chunk classes. Each chunk object stands for
// one chunk of the datastream; the header chunk also owns the decoded pixels, kept in the
// device-independent raster layout (bottom row first, rows padded to 4 bytes). The image data chunk
// has a file of its own (png_idat_chunk.hpp).
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/png/png_format.hpp"
#include "codecs/png/png_image_state.hpp"
#include "platform/colour.hpp"
#include "platform/stream.hpp"

namespace tessaro::png {

// The four letters of a chunk type.
using TChunkName = std::array<char, 4>;

// The 40-byte header of a device-independent raster.
struct RasterHeader {
    std::uint32_t size = 40;
    std::int32_t width = 0;
    std::int32_t height = 0;  // positive: rows stored bottom row first
    std::uint16_t planes = 0;
    std::uint16_t bitCount = 0;
    std::uint32_t compression = 0;
    std::uint32_t sizeImage = 0;
    std::int32_t xPelsPerMeter = 0;
    std::int32_t yPelsPerMeter = 0;
    std::uint32_t clrUsed = 0;
    std::uint32_t clrImportant = 0;
};

// One colour-table entry, in the order the raster layout keeps it.
struct ColourEntry {
    std::uint8_t blue = 0;
    std::uint8_t green = 0;
    std::uint8_t red = 0;
    std::uint8_t reserved = 0;
};

// A raster header followed by a full 256-entry colour table.
struct TMAXBITMAPINFO {
    RasterHeader Header;
    std::array<ColourEntry, 256> Colors{};
};

// The base of every chunk class; a chunk type without a class is held as a plain TChunk.
class TChunk {
public:
    explicit TChunk(ImageState& owner) : TChunk(owner, GetName()) {}
    virtual ~TChunk() = default;
    TChunk(const TChunk&) = delete;
    TChunk& operator=(const TChunk&) = delete;

    // The chunk type the class stands for; empty for the plain chunk.
    static std::string_view GetName() { return {}; }

    // Copies Name and Data.
    virtual void Assign(const TChunk& source);
    // Reads the chunk data and CRC that follow the length and type; raises on any fault.
    virtual bool LoadFromStream(platform::Stream& stream, const TChunkName& chunkName, std::uint32_t size);
    // Writes the whole chunk: length, type, data and CRC.
    virtual bool SaveToStream(platform::Stream& stream);

    // Sets DataSize to n, keeping the leading bytes.
    void ResizeData(std::uint32_t n);
    // Position in the owner's chunk list, -1 when absent.
    int GetIndex() const;
    // The owner's header chunk; raises EPNGHeaderNotPresent without one.
    TChunkIHDR& GetHeader() const;
    std::string GetChunkName() const { return std::string(Name.data(), Name.size()); }
    // Writes length, Name, Data and CRC; always true.
    bool SaveData(platform::Stream& stream);

    std::uint8_t* Data() { return data_.data(); }
    const std::uint8_t* Data() const { return data_.data(); }
    std::uint32_t DataSize() const { return dataSize_; }
    ImageState& Owner() const { return *owner_; }

    TChunkName Name{};

protected:
    TChunk(ImageState& owner, std::string_view className);
    // The generic read of the data and the CRC check every chunk class starts with.
    void loadData(platform::Stream& stream, const TChunkName& chunkName, std::uint32_t size);

private:
    std::vector<std::uint8_t> data_;  // always DataSize + 1 bytes
    std::uint32_t dataSize_ = 0;
    ImageState* owner_;
};

class TChunkIEND : public TChunk {
public:
    static std::string_view GetName() { return "IEND"; }
    explicit TChunkIEND(ImageState& owner) : TChunk(owner, GetName()) {}
};

// The header chunk; owns the pixel storage of the image.
class TChunkIHDR : public TChunk {
public:
    static std::string_view GetName() { return "IHDR"; }
    explicit TChunkIHDR(ImageState& owner);

    void Assign(const TChunk& source) override;
    bool LoadFromStream(platform::Stream& stream, const TChunkName& chunkName, std::uint32_t size) override;
    bool SaveToStream(platform::Stream& stream) override;

    // Clears RasterInfo, releases the old storage and makes zeroed storage for HeaderData.
    void PrepareImageData();
    void FreeImageData();
    // Start of image row y (0 = top row) in the storage.
    std::uint8_t* GetScanline(int y) const
    {
        return pixels_.get() + static_cast<std::size_t>(RowStride) * static_cast<std::size_t>(HeaderData.Height - 1 - y);
    }
    std::uint8_t* Pixels() const { return pixels_.get(); }
    // One alpha byte per pixel, Width bytes per row, top row first; null unless colour type 4 or 6.
    std::uint8_t* AlphaPlane() const { return alpha_.get(); }
    // Bits per stored pixel: 1, 4, 8 or 24 (0 before the storage is prepared).
    int storedBitsPerPixel() const { return RasterInfo.Header.bitCount; }

    bool UsesColourTable = false;
    TMAXBITMAPINFO RasterInfo;
    std::int32_t RowStride = 0;
    TIHDRData HeaderData;

private:
    struct FreeDeleter {
        void operator()(std::uint8_t* p) const { std::free(p); }
    };
    // Zeroed storage that the system gives out lazily, so a large header alone costs no memory.
    std::unique_ptr<std::uint8_t[], FreeDeleter> pixels_;
    std::unique_ptr<std::uint8_t[], FreeDeleter> alpha_;
};

class TChunkPLTE : public TChunk {
public:
    static std::string_view GetName() { return "PLTE"; }
    explicit TChunkPLTE(ImageState& owner) : TChunk(owner, GetName()) {}

    void Assign(const TChunk& source) override;
    bool LoadFromStream(platform::Stream& stream, const TChunkName& chunkName, std::uint32_t size) override;
    bool SaveToStream(platform::Stream& stream) override;
    // Entry index of the header's colour table; raises EPngError beyond Count.
    ColourEntry& GetPaletteItem(int index) const;

    int Count = 0;  // number of palette entries
};

class TChunktRNS : public TChunk {
public:
    static std::string_view GetName() { return "tRNS"; }
    explicit TChunktRNS(ImageState& owner);

    void Assign(const TChunk& source) override;
    bool LoadFromStream(platform::Stream& stream, const TChunkName& chunkName, std::uint32_t size) override;
    bool SaveToStream(platform::Stream& stream) override;
    // Marks the colour transparent; for a palette, the first entry showing it (none when absent).
    void SetTransparentColor(platform::Colour colour);
    platform::Colour GetTransparentColor() const;

    bool BitTransparency = false;
    std::array<std::uint8_t, 256> AlphaValues{};
};

// The gamma value is Data, 4 bytes big-endian.
class TChunkgAMA : public TChunk {
public:
    static std::string_view GetName() { return "gAMA"; }
    explicit TChunkgAMA(ImageState& owner);

    void Assign(const TChunk& source) override;
    bool LoadFromStream(platform::Stream& stream, const TChunkName& chunkName, std::uint32_t size) override;
    std::uint32_t GetValue() const;
    void SetValue(std::uint32_t value);
};

class TChunktIME : public TChunk {
public:
    static std::string_view GetName() { return "tIME"; }
    explicit TChunktIME(ImageState& owner) : TChunk(owner, GetName()) {}

    bool LoadFromStream(platform::Stream& stream, const TChunkName& chunkName, std::uint32_t size) override;
    bool SaveToStream(platform::Stream& stream) override;

    std::uint16_t Year = 0;
    std::uint8_t Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
};

class TChunktEXt : public TChunk {
public:
    static std::string_view GetName() { return "tEXt"; }
    explicit TChunktEXt(ImageState& owner) : TChunk(owner, GetName()) {}

    void Assign(const TChunk& source) override;
    bool LoadFromStream(platform::Stream& stream, const TChunkName& chunkName, std::uint32_t size) override;
    bool SaveToStream(platform::Stream& stream) override;

    std::string Keyword;
    std::string Text;

protected:
    TChunktEXt(ImageState& owner, std::string_view className) : TChunk(owner, className) {}
};

// A text chunk whose text is stored deflated.
class TChunkzTXt : public TChunktEXt {
public:
    static std::string_view GetName() { return "zTXt"; }
    explicit TChunkzTXt(ImageState& owner) : TChunktEXt(owner, GetName()) {}

    bool LoadFromStream(platform::Stream& stream, const TChunkName& chunkName, std::uint32_t size) override;
    bool SaveToStream(platform::Stream& stream) override;

    // Longest text kept from a zTXt chunk; the rest is dropped, so a small chunk cannot inflate
    // into unbounded memory.
    static constexpr std::size_t maxTextLength = 1 << 20;
};

// A chunk class as the registry knows it.
struct ChunkClass {
    std::string_view name;
    std::unique_ptr<TChunk> (*create)(ImageState& owner);
};

template <class T>
ChunkClass chunkClassOf()
{
    return {T::GetName(), [](ImageState& owner) -> std::unique_ptr<TChunk> { return std::make_unique<T>(owner); }};
}

// Appends a class to the registry. Call at start-up only: the registry is read without locking.
void RegisterChunk(ChunkClass chunkClass);
// The registry, in order: IEND, IHDR, IDAT, PLTE, gAMA, tRNS, tIME, tEXt, zTXt, then any registered.
const std::vector<ChunkClass>& registeredChunkClasses();
// The object for a chunk type read from a stream: the first registered class of that name, else a
// plain TChunk; Name is set to the type.
std::unique_ptr<TChunk> createChunkFor(ImageState& owner, const TChunkName& type);

}  // namespace tessaro::png
