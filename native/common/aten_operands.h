#pragma once

// Operands that the operators hand to ATen's kernels.
//
// A view whose elements share memory (an `as_strided` view with strides
// smaller than the extent of the dimensions inside them) is well defined
// to read, but some ATen kernels compute it wrongly: the CPU attention
// kernels read such a query, key or value as if it were dense and return
// values that differ from run to run.  Every operator therefore hands ATen
// a dense copy of such an operand.  Broadcast (stride 0) dimensions are
// left alone: ATen takes expanded operands by design, and copying them
// would multiply their memory (attention masks are commonly expanded over
// the heads).

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <ATen/core/Tensor.h>
#include <c10/core/TensorImpl.h>

namespace quorlin {
namespace utils {

// True when two elements of `t` may share memory other than through
// broadcast dimensions: with its dimensions of more than one element sorted
// by stride, some stride does not pass the largest offset that the
// dimensions inside it reach.  (Rare interleaved layouts that share no
// memory count too; a dense copy of one changes nothing.)  A tensor whose
// sizes or strides are symbolic counts only where that is known without
// guarding on them.  Undefined, nested and non-strided tensors never count.
inline bool selfOverlaps(const at::Tensor& t) {
  if (!t.defined() || t.is_nested() || t.layout() != at::kStrided) {
    return false;
  }
  c10::TensorImpl* impl = t.unsafeGetTensorImpl();
  const bool symbolic = impl->has_symbolic_sizes_strides();
  if (symbolic ? impl->is_non_overlapping_and_dense_or_false() : impl->is_non_overlapping_and_dense()) {
    return false;
  }
  std::vector<std::pair<int64_t, int64_t>> dims;  // (stride, size)
  for (int64_t d = 0; d < t.dim(); ++d) {
    const std::optional<int64_t> size = t.sym_size(d).maybe_as_int();
    const std::optional<int64_t> stride = t.sym_stride(d).maybe_as_int();
    if (!size.has_value() || !stride.has_value()) {
      return false;
    }
    if (*size > 1 && *stride != 0) {
      dims.emplace_back(*stride < 0 ? -*stride : *stride, *size);
    }
  }
  std::sort(dims.begin(), dims.end());
  int64_t reach = 0;  // the largest offset the dimensions so far reach
  for (const auto& [stride, size] : dims) {
    if (stride <= reach) {
      return true;
    }
    // Saturates instead of overflowing: nothing passes a reach this far.
    const int64_t span = (size - 1) > (INT64_MAX - reach) / stride ? INT64_MAX - reach : (size - 1) * stride;
    reach += span;
  }
  return false;
}

// `t`, or a dense (contiguous) copy of it when its elements share memory
// (`selfOverlaps`).  Every tensor an operator hands to an ATen operator
// passes through here.
inline at::Tensor withoutSelfOverlap(const at::Tensor& t) {
  return selfOverlaps(t) ? t.contiguous() : t;
}

inline std::optional<at::Tensor> withoutSelfOverlap(const std::optional<at::Tensor>& t) {
  if (!t.has_value()) {
    return t;
  }
  return withoutSelfOverlap(*t);
}

inline std::vector<std::optional<at::Tensor>> withoutSelfOverlap(const std::vector<std::optional<at::Tensor>>& ts) {
  std::vector<std::optional<at::Tensor>> out;
  out.reserve(ts.size());
  for (const std::optional<at::Tensor>& t : ts) {
    out.push_back(withoutSelfOverlap(t));
  }
  return out;
}

}  // namespace utils
}  // namespace quorlin
