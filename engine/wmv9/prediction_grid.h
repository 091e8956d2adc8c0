#pragma once
// The levels a macroblock's blocks leave their neighbours to predict from, one grid of 8x8 blocks
// a plane: the luma grid has two blocks a macroblock each way, the chroma grids one.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tw::wmv9 {

// Where block n of macroblock (mx, my) sits: plane 0 is the luma grid, 1 and 2 the chroma grids.
struct BlockPlace
{
    int plane, x, y;
};

inline BlockPlace placeOf(int mx, int my, int n)
{
    if (n < 4)
        return {0, 2 * mx + (n & 1), 2 * my + (n >> 1)};
    return {n - 3, mx, my};
}

// The DC level and the first row and column of AC levels of every block coded so far, and a mark
// a block that the picture's layer notes of it (an intra picture: that its luma block had AC levels
// to code; an inter picture: that the block was intra, so that it may be predicted from).
struct PredictionGrid
{
    int width = 0, height = 0;
    std::vector<int> dc;
    std::vector<std::array<int, 8>> row, column;
    std::vector<std::uint8_t> marked;

    PredictionGrid(int w, int h)
        : width(w), height(h), dc(static_cast<std::size_t>(w) * h), row(dc.size()), column(dc.size()),
          marked(dc.size())
    {
    }
    std::size_t at(int x, int y) const { return static_cast<std::size_t>(y) * width + x; }
};

} // namespace tw::wmv9
