// The viewer's canvas drawer with every cell on whole device pixels. The stock canvas drawer draws
// each tile one pixel larger than it is to hide seams, which stretches a cell of 100 pixels over 101
// and at 1:1 shows a row or column twice; here each cell's edges are rounded instead, so neighbours
// share their edges (no seam) and at 1:1 every image pixel is one screen pixel.
export function createPixelDrawer(OpenSeadragon) {
    return class PixelDrawer extends OpenSeadragon.CanvasDrawer {
        minimumOverlapRequired() {
            return false;
        }

        draw(tiledImages) {
            const ratio = OpenSeadragon.pixelDensityRatio;
            const snap = (v) => Math.round(v * ratio) / ratio;
            for (const image of tiledImages) {
                for (const { tile } of image.getTilesToDraw()) {
                    const left = snap(tile.position.x);
                    const top = snap(tile.position.y);
                    tile.size.x = snap(tile.position.x + tile.size.x) - left;
                    tile.size.y = snap(tile.position.y + tile.size.y) - top;
                    tile.position.x = left;
                    tile.position.y = top;
                }
            }
            super.draw(tiledImages);
        }
    };
}
