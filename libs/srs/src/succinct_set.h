#pragma once

#include "binary_io.h"

#include <string>
#include <vector>

// The domain item's succinct trie (a LOUDS "succinct set"). Nodes are numbered in
// breadth-first order, the root being 0. The label bitmap holds, node after node, one 0
// per child label followed by a 1; the labels list those children's bytes in the same
// order, so the node reached through label i is node i + 1. The leaves bitmap marks the
// nodes where a key ends. Bit i of a bitmap is bit i % 64 of word i / 64; words are
// written big-endian.
namespace nimbra::srs::detail {

// keys must be sorted and unique, none of them empty.
void writeSuccinctSet(Writer &out, const std::vector<std::string> &keys);

// Returns every stored key (in node order). Throws FormatError.
std::vector<std::string> readSuccinctSet(Reader &in);

}  // namespace nimbra::srs::detail
