#pragma once

// The memory layout of attention results.
//
// Which kernel computes an attention call decides its result's strides:
// ATen's CPU and GPU fused kernels and the cuDNN graph lay the result out
// like the query (the usual query is a [b, s, h, d] tensor viewed as
// [b, h, s, d]), its math path and its meta functions contiguously.  A
// compiled graph learns the strides from the meta result and asserts them
// on the real one, so the attention operators give every result of the
// query's shape the layout at::empty_like(query) gives, on every path.

#include <ATen/ATen.h>

namespace quorlin {
namespace utils {

// `out` laid out as at::empty_like(query) lays out a tensor of the query's
// shape (`out` itself when it already is, or when its shape differs from
// the query's: then every path computes it the same way).  Nested and
// non-strided tensors are returned as they are.
inline at::Tensor inQueryLayout(at::Tensor out, const at::Tensor& query) {
  if (query.is_nested() || out.is_nested() || query.layout() != at::kStrided || out.layout() != at::kStrided ||
      out.sym_sizes() != query.sym_sizes()) {
    return out;
  }
  // The strides empty_like gives, read off a meta tensor (no allocation).
  const at::Tensor layout = at::empty_like(query, out.options().device(at::kMeta));
  if (layout.sym_strides() == out.sym_strides()) {
    return out;
  }
  return at::empty_like(query, out.options()).copy_(out);
}

}  // namespace utils
}  // namespace quorlin
