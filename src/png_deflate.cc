#include "png_deflate.h"

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>

#include "thread_crew.h"

// Words are read and written eight and four bytes at a time, the first byte
// in the lowest bits.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the row compression needs a little-endian target");

namespace {

// ---------------------------------------------------------------------------
// The rules of the default compression

constexpr size_t kWindow = 2048;  // bytes a match may reach back
constexpr size_t kWindowMask = kWindow - 1;
constexpr unsigned kMaxChain = kWindow / 8;  // candidates tried at one position
constexpr unsigned kLazyUpTo = 64;           // a match this short waits a byte for a longer one
constexpr unsigned kNiceLength = 128;        // a match this long ends the search
constexpr unsigned kMaxLength = 258;
constexpr unsigned kHashValues = 65536;
constexpr unsigned kLitLenCodes = 286;
constexpr unsigned kDistCodes = 30;
constexpr unsigned kLengthCodes = 19;

// An eighth of the data and 8 bytes, within 64 KiB and 256 KiB.
size_t blockSizeFor(size_t size) { return std::clamp<size_t>(size / 8 + 8, 65536, 262144); }

const uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const uint16_t kDistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which the code lengths of the code-length alphabet are stored.
const uint8_t kLengthOrder[kLengthCodes] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                            11, 4,  12, 3, 13, 2, 14, 1, 15};

// The length code (0 to 28) of every match length from 3 to 258.
struct LengthCodes {
  uint8_t code[kMaxLength + 1] = {};
  LengthCodes() {
    for (unsigned c = 0; c < 29; ++c) {
      const unsigned last = c == 28 ? kMaxLength : kLengthBase[c + 1] - 1u;
      for (unsigned l = kLengthBase[c]; l <= last; ++l) code[l] = uint8_t(c);
    }
    code[kMaxLength] = 28;  // 258 has a code of its own, not 227's last extra value
  }
};
const LengthCodes kLengthCode;

// The distance code (0 to 29) of a distance from 1 to 32768.
inline unsigned distCode(unsigned d) {
  if (d <= 4) return d - 1;
  const unsigned top = 31u - unsigned(__builtin_clz(d - 1));  // the highest bit of d - 1
  return 2 * top + (((d - 1) >> (top - 1)) & 1);
}

// ---------------------------------------------------------------------------
// Finding matches

// The match finder's memory: for every hash of three bytes the window slot
// that had it last; for every slot its hash, its run of zeros, and the slot
// before it with the same hash and with the same run. Entries left from
// positions that have gone out of the window stay as they are: the search
// reads them as they lie, and the choice of matches depends on that.
struct HashChains {
  int16_t head[kHashValues];  // a slot, or -1; two bytes keep the table within a core's cache
  int32_t val[kWindow];
  uint16_t chain[kWindow];
  uint16_t zeros[kWindow];
  uint16_t chainz[kWindow];
  int32_t headz[kMaxLength + 1];

  void clear() {
    std::fill(std::begin(head), std::end(head), int16_t(-1));
    std::fill(std::begin(val), std::end(val), -1);
    for (size_t i = 0; i < kWindow; ++i) chain[i] = chainz[i] = uint16_t(i);  // itself: unused
    std::fill(std::begin(zeros), std::end(zeros), uint16_t(0));
    std::fill(std::begin(headz), std::end(headz), -1);
  }

  void insert(size_t wpos, unsigned hash, unsigned runZeros) {
    val[wpos] = int32_t(hash);
    if (head[hash] != -1) chain[wpos] = uint16_t(head[hash]);
    head[hash] = int16_t(wpos);
    zeros[wpos] = uint16_t(runZeros);
    if (headz[runZeros] != -1) chainz[wpos] = uint16_t(headz[runZeros]);
    headz[runZeros] = int32_t(wpos);
  }
};

// The hash of the three bytes at pos, or of the one or two left before the
// block's end.
inline unsigned hashAt(const uint8_t* in, size_t end, size_t pos) {
  if (pos + 2 < end)
    return unsigned(in[pos]) ^ unsigned(in[pos + 1]) << 4 ^ unsigned(in[pos + 2]) << 8;
  if (pos + 1 < end) return unsigned(in[pos]) ^ unsigned(in[pos + 1]) << 8;
  return pos < end ? in[pos] : 0;
}

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Bytes at a and b that agree, up to n.
inline size_t agreeing(const uint8_t* a, const uint8_t* b, size_t n) {
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const uint64_t x = load64(a + k) ^ load64(b + k);
    if (x) return k + size_t(__builtin_ctzll(x)) / 8;
  }
  while (k < n && a[k] == b[k]) ++k;
  return k;
}

// The zeros from pos on, up to the longest match and the block's end.
inline unsigned zerosFrom(const uint8_t* in, size_t end, size_t pos) {
  const size_t n = std::min<size_t>(kMaxLength, end - pos);
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const uint64_t x = load64(in + pos + k);
    if (x) return unsigned(k + size_t(__builtin_ctzll(x)) / 8);
  }
  while (k < n && in[pos + k] == 0) ++k;
  return unsigned(k);
}

// The run of zeros counted at pos, from the one counted at the byte before:
// counted afresh when a zero hash starts one, one less when the run ended.
inline unsigned nextZeros(const uint8_t* in, size_t end, size_t pos, unsigned hash, unsigned run) {
  if (hash != 0) return 0;
  if (run == 0) return zerosFrom(in, end, pos);
  if (pos + run > end || in[pos + run - 1] != 0) return run - 1;
  return run;
}

// The longest match for pos among the candidates on its hash chain (or on its
// chain of equal zero runs once a match is longer than the run), the first
// one found on a tie. A candidate can only be longer when it agrees at the
// byte just past the longest found so far, so others are passed over unread.
inline unsigned longestMatch(const HashChains& h, const uint8_t* in, size_t pos, size_t wpos,
                             size_t maxLength, unsigned hash, unsigned runZeros, unsigned& offset) {
  unsigned length = 0;
  offset = 0;
  size_t slot = h.chain[wpos];
  size_t previous = 0;
  const uint8_t* here = in + pos;
  for (unsigned tried = 0; tried < kMaxChain; ++tried) {
    const size_t distance = (wpos - slot) & kWindowMask;
    if (distance < previous) break;  // went all the way round the window
    previous = distance;
    if (distance > 0) {
      const uint8_t* there = here - distance;
      if (length < maxLength && there[length] == here[length]) {
        size_t skip = 0;
        if (runZeros >= 3) skip = std::min<size_t>(h.zeros[slot], runZeros);
        const size_t found = skip + agreeing(there + skip, here + skip, maxLength - skip);
        if (found > length) {
          length = unsigned(found);
          offset = unsigned(distance);
          if (found >= kNiceLength) break;
        }
      }
    }
    if (slot == h.chain[slot]) break;
    if (runZeros >= 3 && length > runZeros) {
      slot = h.chainz[slot];
      if (h.zeros[slot] != runZeros) break;
    } else {
      slot = h.chain[slot];
      if (h.val[slot] != int32_t(hash)) break;
    }
  }
  return length;
}

// A block's matched form: a literal byte, or a match as 1 << 31 | distance << 9
// | length; and the count of every literal/length and distance code.
struct Matched {
  std::vector<uint32_t> items;
  uint32_t litLen[kLitLenCodes];
  uint32_t dist[kDistCodes];
};

inline void addLiteral(Matched& m, uint8_t byte) {
  m.items.push_back(byte);
  ++m.litLen[byte];
}

inline void addMatch(Matched& m, unsigned length, unsigned distance) {
  m.items.push_back(1u << 31 | distance << 9 | length);
  ++m.litLen[257 + kLengthCode.code[length]];
  ++m.dist[distCode(distance)];
}

// The last byte from pos on, before `to`, whose run of zeros still reaches
// the longest match inside the block: the stretch a long zero run enters
// alike (pos itself when the run ends within a match's length of pos).
inline size_t zeroStretchEnd(const uint8_t* in, size_t end, size_t pos, size_t to) {
  // Byte y of the stretch needs in[y + 257] to be zero and y + 258 <= end.
  const size_t first = pos + kMaxLength;
  const size_t limit = std::min(to - 1 + kMaxLength, end);  // one past the last byte read
  size_t z = first;
  while (z + 8 <= limit && load64(in + z) == 0) z += 8;
  while (z < limit && in[z] == 0) ++z;
  return z - kMaxLength;
}

// Enters the bytes [from, to) of the block that ends at end, run being the
// run of zeros counted at the byte before from (0 at the block's start);
// returns the run counted at to - 1. Inside a zero run longer than a match
// every byte enters alike (hash 0, a run of 258, both chains pointing to the
// byte before), so such a stretch is written at once.
inline unsigned enterBytes(HashChains& h, const uint8_t* in, size_t end, size_t from, size_t to,
                           unsigned run) {
  for (size_t pos = from; pos < to; ++pos) {
    const unsigned hash = hashAt(in, end, pos);
    run = nextZeros(in, end, pos, hash, run);
    h.insert(pos & kWindowMask, hash, run);
    if (run != kMaxLength) continue;
    const size_t last = zeroStretchEnd(in, end, pos, to);
    if (last == pos) continue;
    // Bytes more than a window before the last are written over by it.
    for (size_t x = std::max(pos + 1, last + 1 - std::min(last, kWindow)); x <= last; ++x) {
      const size_t w = x & kWindowMask;
      const uint16_t before = uint16_t((x - 1) & kWindowMask);
      h.val[w] = 0;
      h.chain[w] = before;
      h.zeros[w] = uint16_t(kMaxLength);
      h.chainz[w] = before;
    }
    h.head[0] = int16_t(last & kWindowMask);
    h.headz[kMaxLength] = int32_t(last & kWindowMask);
    pos = last;
  }
  return run;
}

// Enters every byte of the block [start, end) in the chains without matching:
// what matching it leaves in them.
void enterBlock(HashChains& h, const uint8_t* in, size_t start, size_t end) {
  enterBytes(h, in, end, start, end, 0);
}

// Matches the block [start, end) of in, reaching back into the bytes before it.
void matchBlock(HashChains& h, const uint8_t* in, size_t start, size_t end, Matched& m) {
  m.items.clear();
  std::fill(std::begin(m.litLen), std::end(m.litLen), 0u);
  std::fill(std::begin(m.dist), std::end(m.dist), 0u);
  unsigned run = 0;
  bool waiting = false;  // a match was found at the byte before; this one may be longer
  unsigned waitingLength = 0, waitingOffset = 0;
  for (size_t pos = start; pos < end; ++pos) {
    size_t wpos = pos & kWindowMask;
    unsigned hash = hashAt(in, end, pos);
    run = nextZeros(in, end, pos, hash, run);
    h.insert(wpos, hash, run);
    unsigned offset;
    unsigned length =
        longestMatch(h, in, pos, wpos, std::min<size_t>(end - pos, kMaxLength), hash, run, offset);

    if (!waiting && length >= 3 && length <= kLazyUpTo) {
      waiting = true;
      waitingLength = length;
      waitingOffset = offset;
      continue;
    }
    if (waiting) {
      waiting = false;
      if (length > waitingLength + 1) {
        addLiteral(m, in[pos - 1]);
      } else {
        // The byte before keeps its match. This byte is entered once more
        // below; its chain heads are cleared first so that it does not
        // become its own predecessor.
        length = waitingLength;
        offset = waitingOffset;
        h.head[hash] = -1;
        h.headz[run] = -1;
        --pos;
      }
    }
    if (length < 3) {
      addLiteral(m, in[pos]);
      continue;
    }
    addMatch(m, length, offset);
    run = enterBytes(h, in, end, pos + 1, pos + length, run);
    pos += length - 1;
  }
}

// ---------------------------------------------------------------------------
// Huffman codes

// Scratch of the code-length computation, kept for the next block.
struct LengthScratch {
  struct Leaf {
    uint32_t weight;
    uint32_t symbol;
  };
  struct Node {
    uint64_t weight;
    uint32_t count;  // leaves taken: the first count leaves in weight order
    int32_t tail;    // the node this one was made after in the list below, or -1
  };
  std::vector<Leaf> leaves;
  std::vector<Node> nodes;
  int32_t lookahead0[16], lookahead1[16];  // the two newest chains of each list

  int32_t make(uint64_t weight, uint32_t count, int32_t tail) {
    nodes.push_back({weight, count, tail});
    return int32_t(nodes.size() - 1);
  }

  // One step of boundary package-merge on list c.
  void step(int c, size_t num) {
    const size_t present = leaves.size();
    const uint32_t last = nodes[size_t(lookahead1[c])].count;
    if (c == 0) {
      if (last >= present) return;
      lookahead0[0] = lookahead1[0];
      lookahead1[0] = make(leaves[last].weight, last + 1, -1);
      return;
    }
    const uint64_t sum = nodes[size_t(lookahead0[c - 1])].weight +
                         nodes[size_t(lookahead1[c - 1])].weight;
    lookahead0[c] = lookahead1[c];
    if (last < present && sum > leaves[last].weight) {
      lookahead1[c] = make(leaves[last].weight, last + 1, nodes[size_t(lookahead1[c])].tail);
      return;
    }
    lookahead1[c] = make(sum, last, lookahead1[c - 1]);
    // Only the last list's chains are read in the end.
    if (num + 1 < 2 * present - 2) {
      step(c - 1, num);
      step(c - 1, num);
    }
  }
};

// Code lengths of at most maxBits bits for the n counted symbols: boundary
// package-merge over the occurring symbols sorted stably by count; when fewer
// than two symbols occur, two codes of one bit all the same.
void codeLengths(const uint32_t* counts, size_t n, unsigned maxBits, uint8_t* lengths,
                 LengthScratch& s) {
  s.leaves.clear();
  for (size_t i = 0; i < n; ++i) {
    if (counts[i] > 0) s.leaves.push_back({counts[i], uint32_t(i)});
  }
  std::fill(lengths, lengths + n, uint8_t(0));
  const size_t present = s.leaves.size();
  if (present == 0) {
    lengths[0] = lengths[1] = 1;
    return;
  }
  if (present == 1) {
    lengths[s.leaves[0].symbol] = 1;
    lengths[s.leaves[0].symbol == 0 ? 1 : 0] = 1;
    return;
  }
  std::stable_sort(s.leaves.begin(), s.leaves.end(),
                   [](const LengthScratch::Leaf& a, const LengthScratch::Leaf& b) {
                     return a.weight < b.weight;
                   });
  s.nodes.clear();
  const int32_t first = s.make(s.leaves[0].weight, 1, -1);
  const int32_t second = s.make(s.leaves[1].weight, 2, -1);
  for (unsigned c = 0; c < maxBits; ++c) {
    s.lookahead0[c] = first;
    s.lookahead1[c] = second;
  }
  for (size_t num = 2; num != 2 * present - 2; ++num) s.step(int(maxBits) - 1, num);
  for (int32_t node = s.lookahead1[maxBits - 1]; node != -1; node = s.nodes[size_t(node)].tail) {
    for (uint32_t i = 0; i < s.nodes[size_t(node)].count; ++i) ++lengths[s.leaves[i].symbol];
  }
}

// The canonical codes of the lengths, bit-reversed for writing low bit first.
void canonicalCodes(const uint8_t* lengths, size_t n, uint16_t* codes) {
  unsigned count[16] = {}, next[16] = {};
  for (size_t i = 0; i < n; ++i) ++count[lengths[i]];
  count[0] = 0;
  for (unsigned bits = 1; bits < 16; ++bits) next[bits] = (next[bits - 1] + count[bits - 1]) << 1;
  for (size_t i = 0; i < n; ++i) {
    const unsigned len = lengths[i];
    if (len == 0) {
      codes[i] = 0;
      continue;
    }
    unsigned code = next[len]++, reversed = 0;
    for (unsigned b = 0; b < len; ++b, code >>= 1) reversed = reversed << 1 | (code & 1);
    codes[i] = uint16_t(reversed);
  }
}

// ---------------------------------------------------------------------------
// Writing bits

// Bits written low bit first into a buffer sized beforehand.
struct BitWriter {
  uint8_t* out;
  uint64_t acc = 0;
  unsigned held = 0;  // bits in acc

  explicit BitWriter(uint8_t* o) : out(o) {}
  // Writes the low `bits` bits of value (bits <= 32, value < 2^bits).
  void put(uint32_t value, unsigned bits) {
    acc |= uint64_t(value) << held;
    held += bits;
    if (held >= 32) {
      const uint32_t word = uint32_t(acc);
      std::memcpy(out, &word, 4);  // little-endian target: the first bits in the first byte
      out += 4;
      acc >>= 32;
      held -= 32;
    }
  }
  // The bytes still held, the last one filled up with zero bits.
  void flush() {
    while (held > 0) {
      *out++ = uint8_t(acc);
      acc >>= 8;
      held = held > 8 ? held - 8 : 0;
    }
  }
};

// A block as deflate stores it: its bits, from bit 0 of bytes.
struct WrittenBlock {
  std::vector<uint8_t> bytes;
  uint64_t bits = 0;
};

// Builds the block's three codes and writes it: the header with the two code
// tables in run-length form, the matched bytes and the end code.
void writeBlock(const Matched& m, bool final, LengthScratch& scratch, WrittenBlock& w) {
  uint32_t litLen[kLitLenCodes];
  std::copy(std::begin(m.litLen), std::end(m.litLen), litLen);
  litLen[256] = 1;
  size_t numLitLen = kLitLenCodes, numDist = kDistCodes;
  while (numLitLen > 257 && litLen[numLitLen - 1] == 0) --numLitLen;
  while (numDist > 2 && m.dist[numDist - 1] == 0) --numDist;
  uint8_t lengths[kLitLenCodes + kDistCodes];
  codeLengths(litLen, numLitLen, 15, lengths, scratch);
  codeLengths(m.dist, numDist, 15, lengths + numLitLen, scratch);
  uint16_t litLenCodes[kLitLenCodes], distCodes[kDistCodes];
  canonicalCodes(lengths, numLitLen, litLenCodes);
  canonicalCodes(lengths + numLitLen, numDist, distCodes);

  // The two tables' lengths in one run: 16 repeats the length before 3 to 6
  // times, 17 and 18 give 3 to 10 and 11 to 138 zeros.
  const size_t all = numLitLen + numDist;
  uint8_t runs[2 * (kLitLenCodes + kDistCodes)];
  size_t numRuns = 0;
  for (size_t i = 0; i < all; ++i) {
    size_t same = 0;
    while (i + same + 1 < all && lengths[i + same + 1] == lengths[i]) ++same;
    if (lengths[i] == 0 && same >= 2) {
      ++same;
      if (same <= 10) {
        runs[numRuns++] = 17;
        runs[numRuns++] = uint8_t(same - 3);
      } else {
        same = std::min<size_t>(same, 138);
        runs[numRuns++] = 18;
        runs[numRuns++] = uint8_t(same - 11);
      }
      i += same - 1;
    } else if (same >= 3) {
      runs[numRuns++] = lengths[i];
      for (size_t k = 0; k < same / 6; ++k) {
        runs[numRuns++] = 16;
        runs[numRuns++] = 3;
      }
      if (same % 6 >= 3) {
        runs[numRuns++] = 16;
        runs[numRuns++] = uint8_t(same % 6 - 3);
      } else {
        same -= same % 6;
      }
      i += same;
    } else {
      runs[numRuns++] = lengths[i];
    }
  }
  uint32_t runCounts[kLengthCodes] = {};
  for (size_t i = 0; i < numRuns; ++i) {
    ++runCounts[runs[i]];
    if (runs[i] >= 16) ++i;
  }
  uint8_t runLengths[kLengthCodes];
  uint16_t runCodes[kLengthCodes];
  codeLengths(runCounts, kLengthCodes, 7, runLengths, scratch);
  canonicalCodes(runLengths, kLengthCodes, runCodes);
  size_t numRunLengths = kLengthCodes;
  while (numRunLengths > 4 && runLengths[kLengthOrder[numRunLengths - 1]] == 0) --numRunLengths;

  // The block's exact size: the header, every code with its extra bits, the
  // end code; and room for the writer's last whole word.
  uint64_t bits = 3 + 5 + 5 + 4 + 3 * numRunLengths + lengths[256];
  for (size_t i = 0; i < numRuns; ++i) {
    const unsigned r = runs[i];
    bits += runLengths[r];
    if (r >= 16) {
      bits += r == 16 ? 2 : r == 17 ? 3 : 7;
      ++i;
    }
  }
  for (unsigned c = 0; c < 256; ++c) bits += uint64_t(m.litLen[c]) * lengths[c];
  for (unsigned c = 0; c < 29 && 257 + c < numLitLen; ++c) {
    bits += uint64_t(m.litLen[257 + c]) * (lengths[257 + c] + kLengthExtra[c]);
  }
  for (unsigned c = 0; c < numDist; ++c) {
    bits += uint64_t(m.dist[c]) * (lengths[numLitLen + c] + kDistExtra[c]);
  }
  w.bytes.assign(size_t(bits / 8) + 8, 0);
  BitWriter out(w.bytes.data());
  out.put(final ? 1 : 0, 1);
  out.put(2, 2);  // dynamic codes
  out.put(uint32_t(numLitLen - 257), 5);
  out.put(uint32_t(numDist - 1), 5);
  out.put(uint32_t(numRunLengths - 4), 4);
  for (size_t i = 0; i < numRunLengths; ++i) out.put(runLengths[kLengthOrder[i]], 3);
  for (size_t i = 0; i < numRuns; ++i) {
    const unsigned r = runs[i];
    out.put(runCodes[r], runLengths[r]);
    if (r == 16) out.put(runs[++i], 2);
    if (r == 17) out.put(runs[++i], 3);
    if (r == 18) out.put(runs[++i], 7);
  }
  for (const uint32_t item : m.items) {
    if (!(item >> 31)) {
      out.put(litLenCodes[item], lengths[item]);
      continue;
    }
    const unsigned length = item & 511, distance = (item >> 9) & 0xffff;
    const unsigned lc = kLengthCode.code[length], dc = distCode(distance);
    out.put(litLenCodes[257 + lc], lengths[257 + lc]);
    out.put(length - kLengthBase[lc], kLengthExtra[lc]);
    out.put(distCodes[dc], lengths[numLitLen + dc]);
    out.put(distance - kDistBase[dc], kDistExtra[dc]);
  }
  out.put(litLenCodes[256], lengths[256]);
  w.bits = uint64_t(out.out - w.bytes.data()) * 8 + out.held;
  out.flush();
  assert(w.bits == bits);
}

// Appends a block's bits to the stream's.
void appendBits(BitWriter& out, const WrittenBlock& w) {
  const uint8_t* p = w.bytes.data();
  uint64_t left = w.bits;
  for (; left >= 32; left -= 32, p += 4) {
    uint32_t word;
    std::memcpy(&word, p, 4);
    out.put(word, 32);
  }
  for (; left >= 8; left -= 8) out.put(*p++, 8);
  if (left) out.put(*p & ((1u << left) - 1), unsigned(left));
}

bool stopSet(const std::atomic<bool>* stop) {
  return stop && stop->load(std::memory_order_relaxed);
}

// Adler-32 of the data; false, as soon as the stop flag is seen set (once
// every 64 runs of 5552 bytes), when it is.
bool adler32(const uint8_t* p, size_t n, const std::atomic<bool>* stop, uint32_t& check) {
  uint32_t a = 1, b = 0;
  for (unsigned run = 0; n > 0; ++run) {
    if (run % 64 == 0 && stopSet(stop)) return false;
    const size_t chunk = std::min<size_t>(n, 5552);  // the most bytes before b can overflow
    n -= chunk;
    for (size_t i = 0; i < chunk; ++i) {
      a += p[i];
      b += a;
    }
    p += chunk;
    a %= 65521;
    b %= 65521;
  }
  check = b << 16 | a;
  return true;
}

// ---------------------------------------------------------------------------
// The blocks on several threads

// The matching of every block depends on the chains left by the blocks before
// it, and those chains depend on the bytes alone, not on the matches chosen.
// So one thread enters the bytes block by block without matching, handing
// each block's starting chains to a matching thread, and the matchers work
// on their blocks side by side.
class MatchCrew {
 public:
  MatchCrew(const uint8_t* in, size_t size, size_t blockSize, std::vector<WrittenBlock>& written,
            const std::atomic<bool>* stop)
      : in_(in), size_(size), blockSize_(blockSize), written_(written), crew_(stop) {}

  ~MatchCrew() {
    crew_.stop([this] {
      { std::lock_guard<std::mutex> hold(lock_); }
      readyCv_.notify_all();
    });
  }

  // Starts up to n matching threads, with a set of chains for each and one
  // more for the block being entered meanwhile; how many threads run.
  size_t start(unsigned n) {
    slots_.reserve(n + 1);
    free_.reserve(n + 1);
    ready_.assign(n + 1, Ready{});
    for (unsigned t = 0; t <= n; ++t) {
      slots_.emplace_back(new HashChains);
      free_.push_back(slots_.back().get());
    }
    return crew_.start(n, [this](unsigned) { run(); });
  }

  // Enters the blocks one after another and queues each block with its
  // starting chains for whichever thread is free, then sums the data's
  // Adler-32 into check while the last blocks are matched; 83 when a thread
  // ran out of memory, kPngStopped once the stop flag is seen (before each
  // block entered, and by the matchers before each block they take).
  unsigned compress(uint32_t& check) {
    std::unique_ptr<HashChains> entered(new HashChains);
    entered->clear();
    const size_t blocks = written_.size();
    bool stopped = false;
    for (size_t b = 0; b < blocks; ++b) {
      if (crew_.callStopped()) {
        stopped = true;
        break;
      }
      HashChains* chains;
      {
        std::unique_lock<std::mutex> hold(lock_);
        freeCv_.wait(hold, [this] { return !free_.empty(); });
        chains = free_.back();
        free_.pop_back();
      }
      std::memcpy(chains, entered.get(), sizeof(HashChains));
      {
        std::lock_guard<std::mutex> hold(lock_);
        ready_[(readyFirst_ + readyCount_++) % ready_.size()] = Ready{b, chains};
      }
      readyCv_.notify_one();
      if (b + 1 < blocks) enterBlock(*entered, in_, b * blockSize_, end(b));
    }
    if (!stopped) stopped = !adler32(in_, size_, crew_.callStop(), check);
    std::unique_lock<std::mutex> hold(lock_);
    freeCv_.wait(hold, [this] { return free_.size() == slots_.size(); });
    if (stopped || crew_.callStopped()) return kPngStopped;
    return failed_ ? 83u : 0u;
  }

 private:
  struct Ready {
    size_t block;
    HashChains* chains;
  };

  size_t end(size_t b) const { return std::min(size_, (b + 1) * blockSize_); }

  void run() {
    Matched matched;
    LengthScratch scratch;
    bool usable = true;
    try {
      matched.items.reserve(blockSize_);
    } catch (const std::bad_alloc&) {
      usable = false;
    }
    std::unique_lock<std::mutex> hold(lock_);
    if (!usable) failed_ = true;
    for (;;) {
      readyCv_.wait(hold, [this] { return readyCount_ > 0 || crew_.stopAsked(); });
      if (readyCount_ == 0) return;
      const Ready job = ready_[readyFirst_];
      readyFirst_ = (readyFirst_ + 1) % ready_.size();
      --readyCount_;
      const bool skip = failed_ || crew_.callStopped();
      hold.unlock();
      bool ok = true;
      if (!skip) {
        try {
          matchBlock(*job.chains, in_, job.block * blockSize_, end(job.block), matched);
          writeBlock(matched, job.block + 1 == written_.size(), scratch, written_[job.block]);
        } catch (const std::bad_alloc&) {
          ok = false;
        }
      }
      hold.lock();
      if (!ok) failed_ = true;
      free_.push_back(job.chains);
      freeCv_.notify_one();
    }
  }

  const uint8_t* in_;
  size_t size_, blockSize_;
  std::vector<WrittenBlock>& written_;
  std::vector<std::unique_ptr<HashChains>> slots_;  // the chains each block is matched in
  std::mutex lock_;
  std::condition_variable readyCv_, freeCv_;
  std::vector<HashChains*> free_;  // chains no block holds
  std::vector<Ready> ready_;       // blocks entered and not yet taken, a ring
  size_t readyFirst_ = 0, readyCount_ = 0;
  bool failed_ = false;
  // Last, so that its threads are joined before what they use goes.
  ThreadCrew crew_;
};

// Matches and writes the blocks on this thread alone; false once the stop
// flag is seen, before a block.
bool compressAlone(const uint8_t* in, size_t size, size_t blockSize,
                   std::vector<WrittenBlock>& written, const std::atomic<bool>* stop) {
  std::unique_ptr<HashChains> chains(new HashChains);
  chains->clear();
  Matched matched;
  matched.items.reserve(std::min(size, blockSize));
  LengthScratch scratch;
  for (size_t b = 0; b < written.size(); ++b) {
    if (stopSet(stop)) return false;
    const size_t start = b * blockSize, end = std::min(size, start + blockSize);
    matchBlock(*chains, in, start, end, matched);
    writeBlock(matched, b + 1 == written.size(), scratch, written[b]);
  }
  return true;
}

}  // namespace

unsigned compressRows(const uint8_t* data, size_t size, std::vector<uint8_t>& zlib,
                      unsigned threads, const std::atomic<bool>* stop) {
  try {
    const size_t blockSize = blockSizeFor(size);
    const size_t blocks = std::max<size_t>(1, (size + blockSize - 1) / blockSize);
    std::vector<WrittenBlock> written(blocks);
    threads = unsigned(std::min<size_t>(threads, blocks));
    bool alone = true;
    uint32_t check = 0;
    if (threads > 1) {
      MatchCrew crew(data, size, blockSize, written, stop);
      if (crew.start(threads) > 1) {
        const unsigned code = crew.compress(check);
        if (code == 83) throw std::bad_alloc();
        if (code != 0) {
          zlib.clear();
          return code;
        }
        alone = false;
      }
    }
    if (alone && (!compressAlone(data, size, blockSize, written, stop) ||
                  !adler32(data, size, stop, check))) {
      zlib.clear();
      return kPngStopped;
    }
    size_t bytes = 2 + 4 + 8;
    for (const WrittenBlock& w : written) bytes += size_t(w.bits / 8) + 1;
    zlib.assign(bytes, 0);
    zlib[0] = 0x78;  // deflate with a 32 KiB window
    zlib[1] = 0x01;  // no dictionary, the check bits
    BitWriter out(zlib.data() + 2);
    for (const WrittenBlock& w : written) appendBits(out, w);
    out.flush();
    zlib.resize(size_t(out.out - zlib.data()));
    const uint8_t tail[4] = {uint8_t(check >> 24), uint8_t(check >> 16), uint8_t(check >> 8),
                             uint8_t(check)};
    zlib.insert(zlib.end(), tail, tail + 4);
    return 0;
  } catch (const std::bad_alloc&) {
    zlib.clear();
    return 83;
  }
}
