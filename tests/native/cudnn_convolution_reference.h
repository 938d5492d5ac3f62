#pragma once

// What the CPU interpreters of cuDNN's convolution calls (the legacy API's
// and the backend API's) agree on about cuDNN's arithmetic.  Not for
// production code.

#include <cudnn.h>

#include <ATen/ATen.h>

namespace quorlin_test {

// Which compute types cuDNN takes for a convolution of each data type (x,
// w and y of one type): half computing in half or float, bfloat16 and float
// in float, double in double.
inline bool convolutionComputeTypeSupported(cudnnDataType_t data, cudnnDataType_t compute) {
  switch (data) {
    case CUDNN_DATA_HALF:
      return compute == CUDNN_DATA_HALF || compute == CUDNN_DATA_FLOAT;
    case CUDNN_DATA_BFLOAT16:
    case CUDNN_DATA_FLOAT:
      return compute == CUDNN_DATA_FLOAT;
    case CUDNN_DATA_DOUBLE:
      return compute == CUDNN_DATA_DOUBLE;
    default:
      return false;
  }
}

// Float values as tensor cores read them: TF32, 10 mantissa bits (rounded
// to nearest); a float tensor.
inline at::Tensor roundedToTF32(const at::Tensor& t) {
  const at::Tensor bits = t.to(at::kFloat).contiguous().view(at::kInt);
  return (bits + 0x1000).bitwise_and(~0x1FFF).view(at::kFloat);
}

}  // namespace quorlin_test
