// One owner for every kind of system handle the program opens: a registry
// key, a Win32 handle, a C runtime descriptor. Each kind is a traits type
// that names its invalid value and how to release it, so that nothing is
// released by hand on any path and no kind has an owner of its own.
#ifndef GLITCHPOST_BASE_SCOPED_H_
#define GLITCHPOST_BASE_SCOPED_H_

#include <windows.h>

#include <io.h>

template <typename Traits>
struct Scoped {
  using Value = typename Traits::Value;

  Scoped() = default;
  explicit Scoped(Value owned) : value(owned) {}
  ~Scoped() {
    if (value != Traits::invalid()) Traits::release(value);
  }
  // Released once: a copy would release it twice.
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;

  bool valid() const { return value != Traits::invalid(); }
  // Hands the value on to another owner, which then releases it.
  Value give_up() {
    const Value given = value;
    value = Traits::invalid();
    return given;
  }

  Value value = Traits::invalid();
};

struct KeyTraits {
  using Value = HKEY;
  static Value invalid() { return nullptr; }
  static void release(Value key) { RegCloseKey(key); }
};

struct HandleTraits {
  using Value = HANDLE;
  static Value invalid() { return INVALID_HANDLE_VALUE; }
  static void release(Value handle) { CloseHandle(handle); }
};

struct DescriptorTraits {
  using Value = int;
  static Value invalid() { return -1; }
  static void release(Value fd) { _close(fd); }
};

using ScopedKey = Scoped<KeyTraits>;
using ScopedHandle = Scoped<HandleTraits>;
using ScopedDescriptor = Scoped<DescriptorTraits>;

#endif  // GLITCHPOST_BASE_SCOPED_H_
