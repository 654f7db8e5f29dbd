#include "partitioned/part_elimination.hpp"

#include <algorithm>

#include "eliminate/partial_elimination.hpp"
#include "ingest/block_layout.hpp"
#include "support/check.hpp"

namespace morvane::detail {
namespace {

// One block of the local matrix as eliminated, with the local vertex of each of its positions.
struct EliminatedBlock {
  std::vector<u32> vertices;  // block position -> local vertex of the part's matrix
  PartialBlock result;
};

}  // namespace

template <class M>
PartElimination eliminate_part_matrix(const PartMatrix& local, const FactorConfig& config,
                                      Control* control) {
  const Ingestion& ing = local.ingestion;
  const std::span<const u32> vertices = local.vertices;
  const u64 n = vertices.size();
  if (local.interior.size() != n || ing.matrix_dim() != n) internal_error("a part's vertices differ from its matrix");

  BlockFactorizer<M> factorizer(config, control);
  std::vector<EliminatedBlock> blocks;
  std::vector<unsigned char> eligible;
  walk_blocks(ing.layout, ing.n_total, [&](const BlockView& view) {
    EliminatedBlock b;
    eligible.assign(view.length(), 0);
    for (u64 j = 0; j < view.length(); ++j) {
      const u32 l = view.working(j);
      b.vertices.push_back(l);
      if (l < n && local.interior[l] != 0) eligible[j] = 1;
    }
    b.result = eliminate_partially(factorizer, ing, view, eligible);
    blocks.push_back(std::move(b));
    return true;
  });

  // Positions: the steps of every block, block after block, then the roots, then the touched
  // interface vertices in ascending order, then the ground vertex.
  PartElimination out;
  PartitionedFactor::Part& part = out.part;
  std::vector<u32> touched_rank(n, kNone);  // local vertex -> position among the touched
  for (u64 l = 0; l < n; ++l) {
    if (local.interior[l] != 0) continue;
    touched_rank[l] = static_cast<u32>(out.touched.size());
    out.touched.push_back(vertices[l]);
  }
  u64 steps = 0;
  u64 roots = 0;
  for (const EliminatedBlock& b : blocks) {
    steps += b.result.sequence.steps.size();
    roots += b.result.root ? 1u : 0u;
  }
  part.steps = steps;
  const u64 first_slot = steps + roots;
  const u32 ground_position = static_cast<u32>(first_slot + out.touched.size());

  part.rows.resize(first_slot);
  part.scales.reserve(steps);
  part.ends.reserve(steps);

  std::vector<u32> position;
  u64 step_base = 0;
  u64 root_base = steps;
  for (const EliminatedBlock& b : blocks) {
    const EliminationSequence& seq = b.result.sequence;
    const u64 c = b.vertices.size();
    position.assign(c, kNone);
    for (u64 i = 0; i < seq.steps.size(); ++i)
      position[seq.steps[i].pivot] = static_cast<u32>(step_base + i);
    if (b.result.root) position[*b.result.root] = static_cast<u32>(root_base++);
    for (u64 j = 0; j < c; ++j) {
      if (position[j] != kNone) {
        part.rows[position[j]] = vertices[b.vertices[j]];
        continue;
      }
      const u32 l = b.vertices[j];
      if (l != n && touched_rank[l] == kNone) internal_error("an interior vertex was not eliminated");
      position[j] = l == n ? ground_position : static_cast<u32>(first_slot + touched_rank[l]);
    }
    const u64 entry_base = part.targets.size();
    for (const StepRecord& step : seq.steps) {
      part.scales.push_back(step.scale);
      if (entry_base + step.end >= kNone) internal_error("a part exceeds u32 entry capacity");
      part.ends.push_back(static_cast<u32>(entry_base + step.end));
    }
    for (const u32 t : seq.targets)
      part.targets.push_back(position[t]);
    part.fractions.insert(part.fractions.end(), seq.fractions.begin(), seq.fractions.end());
    step_base += seq.steps.size();

    // The remaining vertices of a block are touched ones: rows ascend with local vertices,
    // so a < b holds in rows too.
    const SchurComplement& rest = b.result.remaining;
    const auto row = [&](u32 j) { return vertices[b.vertices[j]]; };
    for (const SchurEdge& e : rest.edges)
      out.edges.push_back(InterfaceEdge{row(e.a), row(e.b), e.weight});
    for (u64 r = 0; r < rest.vertices.size(); ++r) {
      if (rest.excess[r] != 0.0) out.excess.emplace_back(row(rest.vertices[r]), rest.excess[r]);
    }
  }
  return out;
}

template PartElimination eliminate_part_matrix<Single>(const PartMatrix&, const FactorConfig&, Control*);
template PartElimination eliminate_part_matrix<Multi>(const PartMatrix&, const FactorConfig&, Control*);

}  // namespace morvane::detail
