// Deflate encoder for panel pictures (see panel_deflate.h).
//
// Method: the scanlines are encoded a row at a time. A row equal to the row
// above or to its mirror in the cell becomes a run of row-distance copies,
// and its adler32 is the one already worked out for that row. Any other row
// is walked left to right: at each byte the few candidate distances (one
// pixel back, one cell back, the row above, the mirrored row) are tried and
// the longest match of at least 3 bytes is taken, otherwise a literal. No
// match reaches past its row, so each row's encoding stands on its own.

#include "panel_deflate.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace sim {
namespace {

constexpr size_t kMaxMatch = 258;
constexpr size_t kMinMatch = 3;
constexpr size_t kWindow = 32768;

static_assert(std::endian::native == std::endian::little, "matches are measured with little-endian word loads");

// A code ready for the bit writer: `bits` in the order they go out.
struct Code {
    uint32_t bits = 0;
    uint32_t count = 0;
};

constexpr uint32_t reversed(uint32_t code, uint32_t count) {
    uint32_t r = 0;
    for (uint32_t i = 0; i < count; i++) r |= ((code >> i) & 1u) << (count - 1 - i);
    return r;
}

// The fixed literal/length code of a symbol 0..287.
constexpr Code fixed_code(uint32_t symbol) {
    if (symbol < 144) return {reversed(0x30 + symbol, 8), 8};
    if (symbol < 256) return {reversed(0x190 + symbol - 144, 9), 9};
    if (symbol < 280) return {reversed(symbol - 256, 7), 7};
    return {reversed(0xC0 + symbol - 280, 8), 8};
}

constexpr std::array<uint16_t, 29> kLengthBase = {
    3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<uint8_t, 29> kLengthExtra = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<uint16_t, 30> kDistanceBase = {1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385,
    513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<uint8_t, 30> kDistanceExtra = {
    0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

struct Tables {
    std::array<Code, 256> literal{};
    std::array<Code, kMaxMatch + 1> length{}; // length symbol and its extra bits, by match length
};

constexpr Tables make_tables() {
    Tables t;
    for (uint32_t v = 0; v < 256; v++) t.literal[v] = fixed_code(v);
    for (uint32_t s = 0; s < kLengthBase.size(); s++) {
        const Code c = fixed_code(257 + s);
        // 284's extra bits could also spell 258, which has a symbol of its own.
        const uint32_t last = s + 1 < kLengthBase.size() ? kLengthBase[s + 1] - 1u : kMaxMatch;
        for (uint32_t len = kLengthBase[s]; len <= last; len++)
            t.length[len] = {c.bits | (len - kLengthBase[s]) << c.count, c.count + kLengthExtra[s]};
    }
    return t;
}

constexpr Tables kTables = make_tables();

// Distance code (5 bits) and its extra bits, for 1..32768: past 4 each
// power of two is split into two codes.
constexpr Code distance_code(size_t distance) {
    const uint32_t d = static_cast<uint32_t>(distance - 1);
    const uint32_t top = d < 4 ? 0 : static_cast<uint32_t>(std::bit_width(d)) - 1;
    const uint32_t s = d < 4 ? d : 2 * top + ((d >> (top - 1)) & 1);
    return {reversed(s, 5) | (d + 1 - kDistanceBase[s]) << 5, 5u + kDistanceExtra[s]};
}

static_assert(distance_code(1).count == 5 && distance_code(5).count == 6 && distance_code(32768).count == 18);

// Least significant bit first, as deflate packs its codes.
struct BitWriter {
    uint8_t* at;
    uint64_t pending = 0;
    uint32_t count = 0;

    // At most 32 bits at a time.
    void put(uint32_t bits, uint32_t n) {
        pending |= static_cast<uint64_t>(bits) << count;
        count += n;
        if (count >= 32) {
            const uint32_t word = static_cast<uint32_t>(pending);
            std::memcpy(at, &word, 4);
            at += 4;
            pending >>= 32;
            count -= 32;
        }
    }
    uint8_t* finish() {
        while (count > 0) {
            *at++ = static_cast<uint8_t>(pending);
            pending >>= 8;
            count = count > 8 ? count - 8 : 0;
        }
        return at;
    }
};

// How many of the first `limit` bytes of a and b are equal.
size_t equal_prefix(const uint8_t* a, const uint8_t* b, size_t limit) {
    size_t n = 0;
    for (; n + 8 <= limit; n += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + n, 8);
        std::memcpy(&y, b + n, 8);
        if (x != y) return n + static_cast<size_t>(std::countr_zero(x ^ y)) / 8;
    }
    while (n < limit && a[n] == b[n]) n++;
    return n;
}

// Where a row looks for repeats: the byte `shift` before the current one in
// `base`'s row (base is the row itself for a distance along the row, an
// earlier row with shift 0 for a row distance), `distance` back in the stream.
struct Candidate {
    const uint8_t* base;
    size_t shift;
    Code distance;
};

struct Encoder {
    BitWriter out;
    size_t row_bytes;

    void literal(uint8_t v) { out.put(kTables.literal[v].bits, kTables.literal[v].count); }
    void match(size_t length, const Code& distance) {
        const Code& l = kTables.length[length];
        out.put(l.bits, l.count);
        out.put(distance.bits, distance.count);
    }

    // A whole scanline (filter byte included) copied from `distance` back.
    void copy_row(const Code& distance) {
        size_t left = row_bytes + 1;
        while (left > 0) {
            size_t take = std::min(left, kMaxMatch);
            if (left - take > 0 && left - take < kMinMatch) take = left - kMinMatch;
            match(take, distance);
            left -= take;
        }
    }

    // The best of the candidates at byte j of the row (at most `limit`
    // bytes); tries `first` before the others and stops at a full match.
    size_t best_match(
        const uint8_t* row, size_t j, size_t limit, const Candidate* candidates, size_t n, size_t* first) const {
        const size_t tried_first = *first;
        size_t best = 0;
        for (size_t i = 0; i < n; i++) {
            const size_t c = i == 0 ? tried_first : (i <= tried_first ? i - 1 : i);
            const Candidate& cand = candidates[c];
            if (j < cand.shift) continue;
            const uint8_t* from = cand.base + j - cand.shift;
            if (from[0] != row[j] || from[1] != row[j + 1] || from[2] != row[j + 2]) continue;
            const size_t len = kMinMatch + equal_prefix(row + j + kMinMatch, from + kMinMatch, limit - kMinMatch);
            if (len > best) {
                best = len;
                *first = c;
                if (len == limit) break;
            }
        }
        return best;
    }

    // A row that repeats no earlier one as a whole. `rows` of the candidates
    // (the first ones) are row distances, which also match the filter byte.
    void encode_row(const uint8_t* row, const Candidate* candidates, size_t n, size_t rows) {
        size_t first = 0;
        size_t j = 0;
        // The filter byte (0 in every row) can only start a row-distance copy.
        size_t best = 0;
        for (size_t c = 0; c < rows; c++) {
            const size_t len = 1 + equal_prefix(row, candidates[c].base, std::min(row_bytes, kMaxMatch - 1));
            if (len > best) {
                best = len;
                first = c;
            }
        }
        if (best >= kMinMatch) {
            match(best, candidates[first].distance);
            j = best - 1;
        } else {
            literal(0);
        }
        while (j < row_bytes) {
            const size_t limit = std::min(row_bytes - j, kMaxMatch);
            const size_t len = limit >= kMinMatch ? best_match(row, j, limit, candidates, n, &first) : 0;
            if (len >= kMinMatch) {
                match(len, candidates[first].distance);
                j += len;
            } else {
                literal(row[j]);
                j++;
            }
        }
    }
};

void put_be32(uint8_t* at, uint32_t v) {
    at[0] = static_cast<uint8_t>(v >> 24);
    at[1] = static_cast<uint8_t>(v >> 16);
    at[2] = static_cast<uint8_t>(v >> 8);
    at[3] = static_cast<uint8_t>(v);
}

} // namespace

size_t panel_deflate_scanlines(const PanelDeflatePicture& picture, std::vector<uint8_t>* out, size_t at) {
    const bool empty = picture.width < 1 || picture.height < 1 || picture.channels < 1;
    const size_t row_bytes = empty ? 0 : static_cast<size_t>(picture.width) * picture.channels;
    const size_t height = empty ? 0 : static_cast<size_t>(picture.height);
    const size_t stride = row_bytes + 1;
    const size_t cell_width = static_cast<size_t>(std::max(picture.cell_width, 1));
    const size_t cell_height = static_cast<size_t>(std::max(picture.cell_height, 1));
    const size_t channels = static_cast<size_t>(std::max(picture.channels, 1));

    // No symbol costs more than 9 bits per byte it stands for; then the
    // block's header and end, the zlib header and adler32, and room for the
    // writer's last word.
    const size_t most = at + 2 + (9 * stride * height + 10) / 8 + 1 + 4 + 8;
    if (out->size() < most) out->resize(most);
    uint8_t* start = out->data() + at;
    start[0] = 0x78; // deflate, 32 KB window
    start[1] = 0x01; // fastest level; header check bits
    Encoder enc{BitWriter{start + 2}, row_bytes};
    enc.out.put(1 | 1 << 1, 3); // the final block, fixed codes

    // Along a row: one pixel back, one cell back.
    std::array<Candidate, 4> candidates{};
    size_t along = 0;
    std::array<size_t, 2> along_shift{};
    if (channels <= kWindow) along_shift[along++] = channels;
    if (cell_width > 1 && cell_width * channels <= kWindow) along_shift[along++] = cell_width * channels;
    std::array<Code, 2> along_code{};
    for (size_t a = 0; a < along; a++) along_code[a] = distance_code(along_shift[a]);

    // Row distances used: k rows back for k up to a cell's height.
    const size_t most_rows_back = std::min(cell_height, kWindow / stride);
    std::vector<Code> rows_back(most_rows_back + 1);
    for (size_t k = 1; k <= most_rows_back; k++) rows_back[k] = distance_code(k * stride);

    std::vector<uint32_t> row_adler(height);
    uint32_t adler = adler32(0, nullptr, 0);
    const uint32_t filter_adler = adler32(adler, reinterpret_cast<const Bytef*>("\0"), 1);
    for (size_t y = 0; y < height; y++) {
        const uint8_t* row = picture.rows[y];
        // Earlier rows worth trying: the one above, and in a cell's lower
        // half the row it mirrors.
        std::array<size_t, 2> back{};
        size_t rows = 0;
        if (y >= 1 && most_rows_back >= 1) back[rows++] = 1;
        const size_t cy = y % cell_height;
        const size_t mirror = 2 * cy + 1 > cell_height ? 2 * cy + 1 - cell_height : 0;
        if (mirror > 1 && y >= mirror && mirror <= most_rows_back) back[rows++] = mirror;

        size_t same = 0;
        for (size_t r = 0; r < rows && !same && stride >= kMinMatch; r++)
            if (row == picture.rows[y - back[r]]) same = back[r];
        for (size_t r = 0; r < rows && !same && stride >= kMinMatch; r++)
            if (std::memcmp(row, picture.rows[y - back[r]], row_bytes) == 0) same = back[r];
        if (same) {
            enc.copy_row(rows_back[same]);
            row_adler[y] = row_adler[y - same];
        } else {
            size_t n = 0;
            for (size_t r = 0; r < rows; r++) candidates[n++] = {picture.rows[y - back[r]], 0, rows_back[back[r]]};
            for (size_t a = 0; a < along; a++) candidates[n++] = {row, along_shift[a], along_code[a]};
            enc.encode_row(row, candidates.data(), n, rows);
            row_adler[y] = static_cast<uint32_t>(adler32_z(filter_adler, row, row_bytes));
        }
        adler = static_cast<uint32_t>(adler32_combine(adler, row_adler[y], static_cast<z_off_t>(stride)));
    }
    enc.out.put(0, 7); // end of block: symbol 256 is seven 0 bits
    uint8_t* end = enc.out.finish();
    put_be32(end, adler);
    return static_cast<size_t>(end + 4 - out->data());
}

} // namespace sim
