// The factor of a partitioned matrix (PartitionedFactor): its making from an ingested matrix
// and a labelling of its rows, and its application split between the threads of a pool.
#pragma once

#include <span>
#include <vector>

#include "ingest/ingestion.hpp"
#include "morvane/morvane.hpp"
#include "operator/stream_apply.hpp"
#include "support/worker_pool.hpp"

namespace morvane::detail {

// The interface of a labelling: every row with a nonzero off-diagonal entry in a column of
// lower label. One endpoint of every cut edge, so the interiors of two parts never touch.
// Returns the interface flag of every row. part_of: N labels.
std::vector<unsigned char> interface_of(const CsrRef& rows, std::span<const u32> part_of);

// factorize_partitioned after the ingestion, which it reads only. Threads: the parts run as
// tasks of a pool of options.threads threads; the interface factor's blocks likewise.
std::expected<PartitionedFactor, MorvaneError> factor_partitioned(const Ingestion& ingestion,
                                                                  const FactorConfig& config,
                                                                  std::span<const u32> part_of,
                                                                  u32 parts,
                                                                  const FactorizeOptions& options,
                                                                  u64 repartition_rows);

// The labels of the next level of a partitioned interface: `parts` labels merged in pairs,
// each part in label order with the still unpaired part it shares the most edges with (the
// lowest label among equals), a part with no unpaired neighbour alone. Groups are numbered in
// the order of their lowest label; parts with no interface row join group 0. labels: the
// interface rows' parts; edges: in interface indices, every one counted (pair_counted from the
// counts). Returns the group of every part and the number of groups (at least 1).
std::pair<std::vector<u32>, u32> pair_parts(std::span<const u32> labels,
                                            std::span<const InterfaceEdge> edges, u32 parts);

// The interface matrix of a partitioned factor and its factor, with the interface's own random
// stream (part_seed of config.seed and `parts`). interface_rows: the interface rows, ascending
// (m of them), which name the pivot of an ExactFactorization error; labels: the part of every
// interface row, or empty; edges: in interface indices, a < b < m, merged per pair in the order
// given: first the interface rows' own upper entries in row order, then every part's Schur
// complement in part order; excess: m values, the rows' own excess plus the parts'
// contributions, summed in part order. With labels, an interface of at least repartition_rows
// rows whose parts pair up (pair_parts) is factored as a partitioned matrix with the pairs as
// its parts, and so on; otherwise by the ordinary factorization. part_steps: the steps made
// before, for the control's total. Edges outside the interface, an excess or labels of the
// wrong length, or labels from `parts` on, are a broken precondition (InternalError).
std::expected<InterfaceFactor, MorvaneError> factor_interface(std::span<const u32> interface_rows,
                                                              std::span<const u32> labels,
                                                              std::vector<InterfaceEdge> edges,
                                                              std::vector<f64> excess, u32 parts,
                                                              const FactorConfig& config,
                                                              const FactorizeOptions& options,
                                                              u64 repartition_rows, u64 part_steps);

// A part's passes over its positions w (part.positions() values). forward_part: step s sends
// w[s] to its targets, then scales it (arithmetic as Block's approximate application);
// backward_part: steps in reverse, each position gathering from its targets. Between the two
// the caller zeroes the roots, writes the interface positions and zeroes the ground's.
void forward_part(const PartitionedFactor::Part& part, f64* w);
void backward_part(const PartitionedFactor::Part& part, f64* w);

// The width of the groups of columns the application of k columns takes: the widest of 8, 4, 2
// and 1 that is at most k. Narrower groups to keep a part's positions in a core's cache cost
// more than they save: every group gathers its columns from the caller's rows, so a group of 2
// of 16 columns reads a whole line for 2 values (bench/RESULTS.md, "Single precision").
u64 partitioned_group_width(const PartitionedFactor& f, u64 k);

// out = Z rhs for the columns of io (N rows; rhs and out the same array or apart), in groups of
// partitioned_group_width columns. The parts run as tasks of the pool; every column comes out
// bit for bit as its own single application, whatever the pool's size.
void apply_partitioned(const PartitionedFactor& f, const ColumnRange& io, WorkerPool& pool,
                       PartitionedWorkspace& scratch);

}  // namespace morvane::detail
