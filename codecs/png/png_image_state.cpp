/*
 * Keeps the chunk list in datastream order, works out where an added ancillary chunk belongs, and
 * gives access to the header and the identity gamma tables. The typed Add runs checkAddable before
 * ancillaryIndex, so the IHDR and IEND positions are there to be found. The header accessors look
 * at item 0 alone, so IHDR has to stay first.
 */
#include "codecs/png/png_image_state.hpp"

#include <numeric>

#include "codecs/png/png_idat_chunk.hpp"

namespace tessaro::png {

// ---- TPNGList ----

TPNGList::~TPNGList() = default;

void TPNGList::RemoveChunk(TChunk* chunk)
{
    const int at = indexOf(chunk);
    // Erasing the item destroys the chunk, so the caller's pointer is dangling afterwards.
    if (at >= 0) items_.erase(items_.begin() + at);
}

void TPNGList::clear() { items_.clear(); }

void TPNGList::insert(std::unique_ptr<TChunk> chunk, std::uint32_t index)
{
    if (index < Count())
        items_.insert(items_.begin() + index, std::move(chunk));
    else
        items_.push_back(std::move(chunk));
}

void TPNGList::checkAddable() const
{
    if (!ItemFromClass<TChunkIHDR>() || !ItemFromClass<TChunkIEND>()) RaiseError<EPngError>(message::AddToInvalidImage);
}

std::uint32_t TPNGList::ancillaryIndex(bool isGamma, bool isTransparency) const
{
    int at;
    if (isGamma) {
        at = indexOf(ItemFromClass<TChunkIHDR>()) + 1;
    } else if (isTransparency) {
        // In IHDR, PLTE, IDAT, IEND a tRNS goes to index 2. Without PLTE it takes the place of
        // IDAT at index 1 and pushes it back.
        if (const auto* palette = ItemFromClass<TChunkPLTE>())
            at = indexOf(palette) + 1;
        else if (const auto* data = ItemFromClass<TChunkIDAT>())
            at = indexOf(data);
        else
            at = indexOf(ItemFromClass<TChunkIHDR>()) + 1;
    } else {
        at = indexOf(ItemFromClass<TChunkIEND>());
    }
    return at < 0 ? Count() : static_cast<std::uint32_t>(at);
}

int TPNGList::indexOf(const TChunk* chunk) const
{
    // A null chunk yields -1, so a failed class lookup can be passed in directly.
    for (std::size_t i = 0; i < items_.size(); ++i)
        if (chunk && items_[i].get() == chunk) return static_cast<int>(i);
    return -1;
}

// ---- ImageState ----

ImageState::ImageState() { InitializeGamma(); }

void ImageState::InitializeGamma()
{
    std::iota(DecodeGammaTable.begin(), DecodeGammaTable.end(), std::uint8_t{0});
    std::iota(EncodeGammaTable.begin(), EncodeGammaTable.end(), std::uint8_t{0});
}

bool ImageState::HeaderPresent() const
{
    return chunks_.Count() > 0 && dynamic_cast<TChunkIHDR*>(chunks_.GetItem(0)) != nullptr;
}

TChunkIHDR& ImageState::GetHeader() const
{
    // An empty list gives a null item and the cast keeps it null, so this case raises the same
    // error as a wrong first chunk.
    auto* header = dynamic_cast<TChunkIHDR*>(chunks_.GetItem(0));
    if (!header) RaiseError<EPNGHeaderNotPresent>(message::HeaderNotPresent);
    return *header;
}

}  // namespace tessaro::png
