// One part of a partitioned matrix eliminated: its local matrix (its interior rows whole, and
// the rows of the interface vertices they touch restricted to the interior), whose blocks are
// eliminated partially (every interior vertex, no interface vertex, not the ground vertex) with
// the part's own random stream, laid out as a PartitionedFactor::Part, and the Schur complement
// it leaves on the interface. The threaded partitioned factor runs it for every part on a
// thread; a process that holds one part's rows (DecomposedPart) runs it for that part alone.
// The two read the local matrix from different places and share everything after.
#pragma once

#include <utility>
#include <vector>

#include "eliminate/adj_list_graph.hpp"
#include "ingest/ingestion.hpp"
#include "morvane/morvane.hpp"

namespace morvane::detail {

// A part's local matrix: local vertex l is row vertices[l] of the whole matrix (ascending);
// interior[l] is 1 for the part's interior rows, to be eliminated, 0 for the interface
// vertices they touch. `ingestion` is the assembled local matrix (the ground vertex, when
// present, is local vertex vertices.size()).
struct PartMatrix {
  std::vector<u32> vertices;
  std::vector<unsigned char> interior;
  Ingestion ingestion;
};

// The part eliminated, in rows of the whole matrix:
//   part:    positions as PartitionedFactor::Part lays them out, `rows` filled with rows of the
//            whole matrix, `slots` left for the caller (one per touched vertex);
//   touched: the rows of the part's interface positions, ascending;
//   edges:   its Schur complement's edges (a < b, rows of the whole matrix), block after block,
//            each block's in the order the partial elimination listed them;
//   excess:  (row, weight) of every touched vertex with nonzero weight to the ground vertex,
//            block after block.
struct PartElimination {
  PartitionedFactor::Part part;
  std::vector<u32> touched;
  std::vector<InterfaceEdge> edges;
  std::vector<std::pair<u32, f64>> excess;
};

// Eliminates `local`'s interior with a block factorizer of `config` (whose seed is the part's
// own: part_seed of the factorization's seed and the part number). control: as the block
// factorizer takes it, or null. O(work of the elimination + local entries).
template <class M>
PartElimination eliminate_part_matrix(const PartMatrix& local, const FactorConfig& config,
                                      Control* control);

extern template PartElimination eliminate_part_matrix<Single>(const PartMatrix&, const FactorConfig&,
                                                              Control*);
extern template PartElimination eliminate_part_matrix<Multi>(const PartMatrix&, const FactorConfig&,
                                                             Control*);

}  // namespace morvane::detail
