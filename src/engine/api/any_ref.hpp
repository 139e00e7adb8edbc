// AnyRef: a borrowed, typed view of the concrete object behind an engine interface.
//
// `as_any` hands one out so that the adapter (or a caller that knows it) can reach its own
// type; `get<T>()` answers null unless the object is exactly a T, so a foreign
// implementation can never be mistaken for the adapter's.
#pragma once

#include <typeinfo>

namespace teleop::engine {

class AnyRef {
 public:
  AnyRef() = default;
  template <class T>
  explicit AnyRef(T* object) : object_(object), type_(object ? &typeid(T) : nullptr) {}

  template <class T>
  T* get() const noexcept {
    if (object_ == nullptr || type_ == nullptr || *type_ != typeid(T)) return nullptr;
    return static_cast<T*>(object_);
  }
  template <class T>
  bool is() const noexcept {
    return get<T>() != nullptr;
  }
  bool empty() const noexcept { return object_ == nullptr; }

 private:
  void* object_ = nullptr;
  const std::type_info* type_ = nullptr;
};

}  // namespace teleop::engine
