#pragma once
// What the chunks of an image share and see of it: the chunk list, which owns the chunks, and the
// image's gamma tables and writer settings. TPNGObject is this state plus the operations on the
// whole image; the chunks know only this part, so no chunk depends on the image object.
#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "codecs/png/png_errors.hpp"
#include "codecs/png/png_format.hpp"

namespace tessaro::png {

class ImageState;
class TChunk;
class TChunkIHDR;
class TChunkIDAT;
class TChunkPLTE;
class TChunkIEND;
class TChunkgAMA;
class TChunktRNS;

// The chunks of an image in datastream order. The list owns them: a chunk added is handed over, a
// chunk removed is destroyed.
class TPNGList {
public:
    explicit TPNGList(ImageState& owner) : owner_(&owner) {}
    ~TPNGList();
    TPNGList(const TPNGList&) = delete;
    TPNGList& operator=(const TPNGList&) = delete;

    ImageState& Owner() const { return *owner_; }
    std::uint32_t Count() const { return static_cast<std::uint32_t>(items_.size()); }
    // Null at or beyond Count.
    TChunk* GetItem(std::uint32_t index) const { return index < Count() ? items_[index].get() : nullptr; }

    // Appends the chunk.
    template <std::derived_from<TChunk> T>
    T& Add(std::unique_ptr<T> chunk)
    {
        T& added = *chunk;
        insert(std::move(chunk), Count());
        return added;
    }

    // Adds an ancillary chunk where the format wants it (gAMA after IHDR, tRNS after PLTE or before
    // the first IDAT, anything else before IEND); raises EPngError for critical or duplicate chunks
    // and for a list without IHDR or IEND.
    template <class T>
    T& Add()
    {
        constexpr bool critical = std::is_same_v<T, TChunkIHDR> || std::is_same_v<T, TChunkIDAT> ||
                                  std::is_same_v<T, TChunkPLTE> || std::is_same_v<T, TChunkIEND>;
        constexpr bool single = std::is_same_v<T, TChunkgAMA> || std::is_same_v<T, TChunktRNS>;
        if (critical || (single && ItemFromClass<T>() != nullptr)) RaiseError<EPngError>(message::AddExistentChunk);
        checkAddable();
        auto chunk = std::make_unique<T>(Owner());
        T& added = *chunk;
        insert(std::move(chunk), ancillaryIndex(std::is_same_v<T, TChunkgAMA>, std::is_same_v<T, TChunktRNS>));
        return added;
    }

    // The first chunk of class T or of a class derived from it, else null.
    template <class T>
    T* ItemFromClass() const
    {
        for (const auto& item : items_)
            if (auto* chunk = dynamic_cast<T*>(item.get())) return chunk;
        return nullptr;
    }

    // Removes the chunk from the list and destroys it; a chunk not in the list is left alone.
    void RemoveChunk(TChunk* chunk);
    // Destroys every chunk.
    void clear();

private:
    // Puts the chunk at index; an index at or beyond Count appends it.
    void insert(std::unique_ptr<TChunk> chunk, std::uint32_t index);
    void checkAddable() const;
    std::uint32_t ancillaryIndex(bool isGamma, bool isTransparency) const;
    int indexOf(const TChunk* chunk) const;

    ImageState* owner_;
    std::vector<std::unique_ptr<TChunk>> items_;
};

class ImageState {
public:
    ImageState();  // identity gamma, the default settings, no chunks
    ImageState(const ImageState&) = delete;
    ImageState& operator=(const ImageState&) = delete;

    // Sets both gamma tables to the identity.
    void InitializeGamma();
    // Item 0 when it is the header chunk; raises EPNGHeaderNotPresent otherwise.
    TChunkIHDR& GetHeader() const;
    bool HeaderPresent() const;

    std::uint32_t MaxIdatSize() const { return maxIdatSize_; }
    // Values below the default are raised to it.
    void SetMaxIdatSize(std::uint32_t n) { maxIdatSize_ = n < defaultMaxIdatSize ? defaultMaxIdatSize : n; }

    TPNGList& Chunks() { return chunks_; }
    const TPNGList& Chunks() const { return chunks_; }

    std::array<std::uint8_t, 256> DecodeGammaTable{};  // maps every 8-bit sample read
    std::array<std::uint8_t, 256> EncodeGammaTable{};  // maps every 8-bit sample written
    TFilters Filters{defaultFilters};
    TCompressionLevel CompressionLevel = defaultCompressionLevel;
    TInterlaceMethod InterlaceMethod = imNone;

protected:
    ~ImageState() = default;

private:
    std::uint32_t maxIdatSize_ = defaultMaxIdatSize;
    TPNGList chunks_{*this};
};

}  // namespace tessaro::png
