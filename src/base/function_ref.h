#pragma once
#include <type_traits>
#include <utility>

namespace litseek {

// A non-owning reference to a callable: the callee's address and a call
// trampoline. Valid only while the referenced callable lives, so it is taken
// as a parameter and never stored. Unlike std::function it never allocates.
template <class Signature>
class function_ref;

template <class Ret, class... Params>
class function_ref<Ret(Params...)> {
 public:
  template <class Callable,
            class = std::enable_if_t<!std::is_same_v<std::remove_cvref_t<Callable>, function_ref>>>
  function_ref(Callable&& callable)  // NOLINT: implicit by design
      : callee_(const_cast<void*>(static_cast<const void*>(&callable))),
        trampoline_([](void* callee, Params... params) -> Ret {
          return (*static_cast<std::remove_reference_t<Callable>*>(callee))(
              std::forward<Params>(params)...);
        }) {}

  Ret operator()(Params... params) const {
    return trampoline_(callee_, std::forward<Params>(params)...);
  }

 private:
  void* callee_;
  Ret (*trampoline_)(void*, Params...);
};

}  // namespace litseek
