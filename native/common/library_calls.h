#pragma once

// The GPU library calls of an operator (cuBLAS and cuBLASLt, cuDNN's legacy
// API, cuDNN's backend API, cudnn-frontend graphs) go through an interface
// per library family, `Calls`: an abstract class with one virtual function
// per call the operators make.  By default a thread issues them to the real
// library.  A thread can put another implementation in its place for the
// time of a scope: the tests' CPU interpreters, which read back what each
// call is handed and compute it with ATen.  Either way the operators run the
// same code; only the implementation behind the interface differs.
//
// Each family declares, in its header, the specialisation of the slot that
// holds the thread's installed implementation, and defines it in one source
// file of quorlin._ext_cuda, so that the library and a test module loaded
// beside it share one slot:
//
//   // header
//   template <> BlasCalls*& InstalledCalls<BlasCalls>::slot();
//   // source file
//   template <> BlasCalls*& InstalledCalls<BlasCalls>::slot() {
//     thread_local BlasCalls* installed = nullptr;
//     return installed;
//   }
//
// `Calls::library()` returns the implementation that calls the library.

namespace quorlin {
namespace utils {

template <typename Calls>
class InstalledCalls {
 public:
  // The calling thread's implementation: the one installed by its innermost
  // live Scope, else the real library.
  static Calls& current() {
    Calls* installed = slot();
    return installed != nullptr ? *installed : Calls::library();
  }

  // Installs `calls` on the calling thread until the scope ends.
  class Scope {
   public:
    explicit Scope(Calls& calls) : previous_(slot()) {
      slot() = &calls;
    }
    ~Scope() {
      slot() = previous_;
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Calls* previous_;
  };

 private:
  static Calls*& slot();
};

}  // namespace utils
}  // namespace quorlin
