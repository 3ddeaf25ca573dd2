// zlib stream of a panel picture's PNG scanlines, made by a small deflate
// encoder built for panel pictures. Host only.
//
// Panel pictures are mostly black with few colours, and the enlarged ones
// repeat a lot: a whole row repeats the row above (a block of one source
// pixel) or its mirror in the cell (a round dot is symmetric), and along a
// row the same pixel or the same cell comes again. The encoder looks for
// repeats only at those distances, greedily, and writes one block with the
// fixed Huffman codes; it never searches a window. Any picture comes out as
// a valid stream whatever cell size is given: the cell only decides where
// repeats are looked for, so a wrong one costs size, never pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

// A picture of `height` rows of `width` pixels of `channels` bytes, given
// as one pointer per row: rows that are the same may share their bytes
// (checked by pointer first, so sharing them makes the repeat free to find).
// Each source pixel of an enlarged picture is a cell of cell_width x
// cell_height pixels starting at (0, 0); 1 x 1 for a picture that is not
// enlarged.
struct PanelDeflatePicture {
    const uint8_t* const* rows = nullptr;
    int width = 0, height = 0, channels = 1;
    int cell_width = 1, cell_height = 1;
};

// Writes the zlib stream (header, one final fixed-Huffman deflate block,
// adler32) of the picture's scanlines, each row led by filter type 0 (none),
// into *out from offset `at`, growing *out when it is too small (it is never
// shrunk, so a buffer kept between pictures is not cleared again). Returns
// the offset just past the stream. A width or height below 1 gives the
// stream of no scanlines; a cell size below 1 counts as 1.
size_t panel_deflate_scanlines(const PanelDeflatePicture& picture, std::vector<uint8_t>* out, size_t at);

} // namespace sim
