/*
 * Stores a sorted list of byte strings as a level-order trie made of a bitmap of the nodes that
 * end a key, a label bitmap where each node writes one 0 per child and a closing 1, and the
 * children's labels in that same order. writeSuccinctSet builds this breadth-first from ranges of
 * keys that share a prefix. readSuccinctSet rebuilds parent links from the label bitmap, checks
 * that the bitmaps and labels agree, and spells each key by walking from its leaf up to the root.
 * Keys come back in node order, shorter keys first, not in input order.
 */
#include "succinct_set.h"

#include "srs/codec.h"

#include <bit>
#include <cstdint>

namespace nimbra::srs::detail {
namespace {

void setBit(std::vector<std::uint64_t> &bitmap, std::size_t index, bool value) {
    // Grows the bitmap even for a 0 bit: the writer this must agree with sizes the label
    // bitmap by its last position and the leaves bitmap by its last leaf.
    while ((index >> 6) >= bitmap.size()) bitmap.push_back(0);
    if (value) bitmap[index >> 6] |= std::uint64_t(1) << (index & 63);
}

bool getBit(const std::vector<std::uint64_t> &bitmap, std::size_t index) {
    const std::size_t word = index >> 6;
    // Bits past the end of the bitmap read as 0.
    return word < bitmap.size() && ((bitmap[word] >> (index & 63)) & 1) != 0;
}

std::vector<std::uint64_t> readWords(Reader &in, const char *what) {
    const std::size_t n = in.uvarintCount(8, what);
    std::vector<std::uint64_t> words(n);
    for (auto &w : words) w = in.u64be(what);
    return words;
}

}  // namespace

void writeSuccinctSet(Writer &out, const std::vector<std::string> &keys) {
    std::vector<std::uint64_t> leaves;
    std::vector<std::uint64_t> labelBitmap;
    std::string labels;

    // Breadth-first over ranges of keys sharing a prefix of length col.
    struct Range {
        std::size_t begin, end, col;
    };
    // A node's number is its index in the queue; nodes are appended breadth-first, so label i
    // belongs to node i + 1, the same convention the reader uses.
    std::vector<Range> queue{{0, keys.size(), 0}};
    std::size_t labelIndex = 0;
    // Worked example with keys "ab" and "ac": the root gets child 1 ('a'), and node 1 gets
    // children 2 ('b') and 3 ('c'). The labels are "abc", the label bits are 0 1 0 0 1 1 1, and
    // the leaf bits are set at 2 and 3.
    for (std::size_t node = 0; node < queue.size(); ++node) {
        Range r = queue[node];
        if (r.begin < r.end && r.col == keys[r.begin].size()) {
            // Sorted keys put the one that ends here first in its range.
            setBit(leaves, node, true);
            ++r.begin;
        }
        for (std::size_t j = r.begin; j < r.end;) {
            const std::size_t from = j;
            // Indexing at col is in range: the only key of length col is the first one, and it was
            // skipped above.
            const char label = keys[from][r.col];
            while (j < r.end && keys[j][r.col] == label) ++j;
            queue.push_back({from, j, r.col + 1});
            labels.push_back(label);
            setBit(labelBitmap, labelIndex++, false);
        }
        setBit(labelBitmap, labelIndex++, true);
    }

    // The reader rejects any value other than 0 in this byte.
    out.byte(0);  // reserved
    out.uvarint(leaves.size());
    for (auto w : leaves) out.u64be(w);
    out.uvarint(labelBitmap.size());
    for (auto w : labelBitmap) out.u64be(w);
    out.uvarint(labels.size());
    out.bytes(labels.data(), labels.size());
}

std::vector<std::string> readSuccinctSet(Reader &in) {
    if (const auto reserved = in.byte("domain trie"); reserved != 0) {
        in.fail("unknown domain trie version " + std::to_string(reserved), "domain trie");
    }
    const auto leaves = readWords(in, "domain trie leaves");
    const auto labelBitmap = readWords(in, "domain trie label bitmap");
    const std::size_t labelCount = in.uvarintCount(1, "domain trie labels");
    const auto labels = in.take(labelCount, "domain trie labels");

    // parent[n] of every node; node n > 0 carries label n - 1. Walking the bitmap creates
    // the children of each node in turn; a well-formed trie visits exactly labelCount + 1
    // nodes and uses every label.
    std::vector<std::uint32_t> parent;
    // The root is node 0 and is its own parent; only its entry is pushed before the walk begins.
    parent.reserve(labelCount + 1);
    parent.push_back(0);
    const std::size_t bitCount = labelBitmap.size() * 64;
    std::size_t bit = 0;
    // A 0 bit adds a child of the current node and a 1 bit closes it. The walk ends once every
    // node it created has been closed. With 0 1 0 0 1 1 1 this gives parent = [0, 0, 1, 1].
    for (std::size_t node = 0; node < parent.size(); ++bit) {
        if (bit >= bitCount) in.fail("label bitmap ends before the last node", "domain trie");
        if (getBit(labelBitmap, bit)) {
            ++node;
        } else {
            // This check runs before parent grows, so children never outnumber labels.
            if (parent.size() > labelCount) in.fail("label bitmap has more children than labels", "domain trie");
            parent.push_back(std::uint32_t(node));
        }
    }
    if (parent.size() != labelCount + 1) in.fail("labels left over after the last node", "domain trie");
    // Bits after the walk must be 0, so that only one bitmap layout reads as a given trie.
    for (std::size_t b = bit; b < bitCount; ++b) {
        if (getBit(labelBitmap, b)) in.fail("label bitmap has bits after the last node", "domain trie");
    }

    std::vector<std::uint32_t> depth(parent.size(), 0);
    // One forward pass is enough because parent[n] < n always holds: every child is numbered after
    // the node that created it.
    for (std::size_t n = 1; n < parent.size(); ++n) depth[n] = depth[parent[n]] + 1;

    std::size_t total = 0;
    std::vector<std::uint32_t> leafNodes;
    for (std::size_t w = 0; w < leaves.size(); ++w) {
        // Clearing the lowest set bit on each step visits exactly the set bits of the word.
        for (std::uint64_t word = leaves[w]; word != 0; word &= word - 1) {
            const std::size_t b = w * 64 + std::size_t(std::countr_zero(word));
            if (b >= parent.size()) in.fail("leaf bit beyond the last node", "domain trie");
            // A leaf at the root would be an empty key.
            if (b == 0) in.fail("empty name", "domain trie");
            total += depth[b];
            // The total length of all keys is bounded before any key string is allocated.
            if (total > kMaxDomainKeyBytes) in.fail("names exceed the size limit", "domain trie");
            leafNodes.push_back(std::uint32_t(b));
        }
    }

    std::vector<std::string> keys;
    keys.reserve(leafNodes.size());
    for (auto leaf : leafNodes) {
        std::string key(depth[leaf], '\0');
        // The key is filled from its end while walking up the parents; node n carries labels[n -
        // 1].
        for (std::size_t n = leaf, i = key.size(); n != 0; n = parent[n]) key[--i] = char(labels[n - 1]);
        keys.push_back(std::move(key));
    }
    return keys;
}

}  // namespace nimbra::srs::detail
