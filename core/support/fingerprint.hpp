// Test and benchmark helper: a hash of every number a factor holds, so that two factors
// compare bit for bit through one word.
#pragma once

#include <bit>
#include <variant>

#include "morvane/factorization/factor.hpp"
#include "types.hpp"

namespace morvane::support {

// FNV-1a over 64-bit words: one changed word always changes the hash.
class Hash {
 public:
  void add(u64 word) { m_h = (m_h ^ word) * 0x100000001B3ull; }
  void add(f64 value) { add(std::bit_cast<u64>(value)); }
  u64 value() const { return m_h; }

 private:
  u64 m_h = 0xCBF29CE484222325ull;
};

u64 factor_hash(const Factor& f) {
  Hash h;
  h.add(f.n());
  h.add(u64{f.blocks().size()});
  for (const Block& b : f.blocks()) {
    h.add(b.dim);
    h.add(u64{b.singular});
    h.add(u64{b.kind.index()});
    if (const auto* dense = std::get_if<DenseBlock>(&b.kind)) {
      h.add(u64{dense->lower.size()});
      for (const f64 v : dense->lower)
        h.add(v);
      continue;
    }
    const ApproximateBlock& a = std::get<ApproximateBlock>(b.kind);
    h.add(u64{a.root});
    h.add(u64{a.sequence.steps.size()});
    for (const StepRecord& s : a.sequence.steps) {
      h.add(s.scale);
      h.add(u64{s.pivot});
      h.add(u64{s.end});
    }
    h.add(u64{a.sequence.targets.size()});
    for (const u32 t : a.sequence.targets)
      h.add(u64{t});
    for (const f64 v : a.sequence.fractions)
      h.add(v);
  }
  h.add(u64{f.fallbacks().size()});
  if (f.permutation()) {
    for (const u32 p : *f.permutation())
      h.add(u64{p});
  }
  return h.value();
}

}  // namespace morvane::support
