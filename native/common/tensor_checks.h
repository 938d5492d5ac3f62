#pragma once

// Device checks shared by the operators of both libraries.
//
// A call that mixes devices must fail: with a meta tensor among CPU ones the
// dispatcher picks the Meta kernel, whose ATen calls then hand back CPU
// tensors that were never computed.

#include <optional>
#include <vector>

#include <ATen/core/Tensor.h>
#include <c10/util/Exception.h>

namespace quorlin {
namespace utils {

// Which devices an argument may be on besides the operator's device.
enum class OtherDevice {
  None,
  // A 0-dim CPU tensor, which ATen's elementwise operators take with
  // tensors of any device.
  CpuScalar,
  // Any CPU tensor (scale factors that are read on the host).
  Cpu,
};

struct DeviceArg {
  const char* name;
  // Null or undefined: an absent optional argument, skipped.
  const at::Tensor* tensor;
  OtherDevice allowed = OtherDevice::None;
};

// Raises unless every present argument is on the device of `args[0]` (or on
// the CPU, where its entry allows that).  `op` names the operator.
// `deviceOf` tells a tensor's device, as the library that runs the operator
// sees it.
template <typename DeviceOf>
inline void checkSameDevice(const char* op, const std::vector<DeviceArg>& args, DeviceOf&& deviceOf) {
  const DeviceArg* first = nullptr;
  c10::Device first_device = c10::kCPU;
  for (const DeviceArg& arg : args) {
    if (arg.tensor == nullptr || !arg.tensor->defined()) {
      continue;
    }
    const c10::Device device = deviceOf(*arg.tensor);
    if (first == nullptr) {
      first = &arg;
      first_device = device;
      continue;
    }
    if (device == first_device) {
      continue;
    }
    const bool cpu_ok = device.is_cpu() &&
        (arg.allowed == OtherDevice::Cpu || (arg.allowed == OtherDevice::CpuScalar && arg.tensor->dim() == 0));
    TORCH_CHECK(
        cpu_ok,
        op,
        ": expected all tensors on one device, got ",
        first->name,
        " on ",
        first_device,
        " and ",
        arg.name,
        " on ",
        device);
  }
}

inline void checkSameDevice(const char* op, const std::vector<DeviceArg>& args) {
  checkSameDevice(op, args, [](const at::Tensor& t) { return t.device(); });
}

// `tensor` when the optional holds one, else null.
inline const at::Tensor* optionalArg(const std::optional<at::Tensor>& tensor) {
  return tensor.has_value() ? &*tensor : nullptr;
}

}  // namespace utils
}  // namespace quorlin
