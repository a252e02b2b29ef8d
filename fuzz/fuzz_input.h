// What every fuzz target shares: a reader that takes the fuzzer's bytes
// front first (0 once they run out, so that short inputs take the quiet
// paths), the split of a stream into pieces, and the check that stops a
// run with the property that failed.
#ifndef KARVEL_FUZZ_INPUT_H
#define KARVEL_FUZZ_INPUT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#define FUZZ_CHECK(condition) \
    do { \
        if (!(condition)) { \
            fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
            abort(); \
        } \
    } while (0)

class FuzzInput {
public:
    FuzzInput(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint32_t word() {
        uint32_t value = 0;
        for (int i = 0; i < 4; i++) value |= (uint32_t)byte() << (8 * i);
        return value;
    }
    // count bytes, zeros where the input has run out.
    std::string bytes(size_t count) {
        std::string out;
        while (out.size() < count) out += (char)byte();
        return out;
    }
    std::string rest() {
        std::string out((const char *)data_ + at_, size_ - at_);
        at_ = size_;
        return out;
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

// Piece sizes of 1 to max_piece bytes covering size bytes, from a seed.
inline std::vector<size_t> piece_sizes(size_t size, uint32_t seed, size_t max_piece) {
    std::vector<size_t> pieces;
    uint32_t state = seed | 1;
    for (size_t done = 0; done < size;) {
        state = state * 1103515245u + 12345u;
        size_t piece = 1 + (state >> 16) % max_piece;
        if (piece > size - done) piece = size - done;
        pieces.push_back(piece);
        done += piece;
    }
    return pieces;
}

// How the targets split a stream as reads bring it: whole first (no piece
// when it is empty), then pieces of 1 to max_piece bytes, then a byte at a time.
inline std::vector<std::vector<size_t>> stream_splits(size_t size, uint32_t seed, size_t max_piece) {
    std::vector<size_t> whole;
    if (size) whole.push_back(size);
    return {whole, piece_sizes(size, seed, max_piece), piece_sizes(size, seed, 1)};
}

#endif
