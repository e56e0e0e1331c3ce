// Method pointers: a code address with the object it is bound to, as every event slot of the
// library is. An unassigned slot (null code) is never called; callers test it first.
#pragma once

#include <utility>

namespace kx {

// Common base of the library's classes, so that an event can name its sender.
class TObject {
 public:
  virtual ~TObject() = default;
};

template <typename Signature>
struct TMethod;

template <typename R, typename... Args>
struct TMethod<R(Args...)> {
  using TCode = R (*)(void *Data, Args...);

  TCode Code = nullptr;
  void *Data = nullptr;

  explicit operator bool() const { return Code != nullptr; }
  R operator()(Args... args) const { return Code(Data, std::forward<Args>(args)...); }

  // TMethod<void(int)>::Bind<&TFoo::Bar>(foo) binds foo->Bar(int).
  template <auto Member, typename T>
  static TMethod Bind(T *object) {
    return TMethod{[](void *data, Args... args) -> R {
                     return (static_cast<T *>(data)->*Member)(std::forward<Args>(args)...);
                   },
                   object};
  }
};

using TNotifyEvent = TMethod<void(TObject *Sender)>;
using TThreadMethod = TMethod<void()>;

}  // namespace kx
