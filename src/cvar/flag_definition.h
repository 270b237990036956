// How a unit defines a setting: a typed storage variable holding the default from program load on, an accessor
// FLAGS_<name>_storage_() in the global namespace, and a static registrar that registers the record before main.
//
//   ZIV_DEFINE_FLAG_INT32(kx_render_scale, 100, "Aerolith", "Internal render resolution ...")
//       .range(25, 100)
//       .lifecycle(ziv::cvar::Lifecycle::kRestart);
//
// Readers load FLAGS_<name> (bool, int32, double) or call the accessor; a read is a plain load, with no lookup,
// lock or callback. Other units see a setting through ZIV_DECLARE_FLAG_<TYPE>(name) in the owner's header.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "cvar/cvar.h"

namespace ziv::cvar {

// Records with the standard callables of each type, bound to the storage accessor; lifecycle 1, no range, no
// allowed values, the default in the text form of the type.
FlagEntry MakeBoolFlag(std::string_view name, std::string_view category, std::string_view description,
                       bool& (*storage)(), bool default_value);
FlagEntry MakeInt32Flag(std::string_view name, std::string_view category, std::string_view description,
                        int32_t& (*storage)(), int32_t default_value);
FlagEntry MakeDoubleFlag(std::string_view name, std::string_view category, std::string_view description,
                         double& (*storage)(), double default_value);
FlagEntry MakeStringFlag(std::string_view name, std::string_view category, std::string_view description,
                         std::string& (*storage)(), std::string_view default_text);

// Registers one record and unregisters it at exit. Its only state is the registered name, empty when the
// registry refused the record: such a registrar changes and unregisters nothing.
class FlagRegistrar {
 public:
  explicit FlagRegistrar(FlagEntry entry) {
    std::string name = entry.name;
    if (RegisterFlag(std::move(entry))) name_ = std::move(name);
  }
  FlagRegistrar(FlagRegistrar&& other) noexcept : name_(std::exchange(other.name_, {})) {}
  FlagRegistrar(const FlagRegistrar&) = delete;
  FlagRegistrar& operator=(const FlagRegistrar&) = delete;
  FlagRegistrar& operator=(FlagRegistrar&&) = delete;
  ~FlagRegistrar() {
    if (!name_.empty()) UnregisterFlag(name_);
  }

  FlagRegistrar&& lifecycle(Lifecycle value) && {
    apply_([value](FlagEntry& entry) { entry.lifecycle = value; });
    return std::move(*this);
  }
  FlagRegistrar&& range(double minimum, double maximum) && {
    apply_([minimum, maximum](FlagEntry& entry) {
      entry.minimum = minimum;
      entry.maximum = maximum;
    });
    return std::move(*this);
  }
  FlagRegistrar&& allowed(std::initializer_list<std::string> values) && {
    apply_([list = std::vector<std::string>(values)](FlagEntry& entry) { entry.allowed = list; });
    return std::move(*this);
  }

  // Applies a change to the record this registrar registered (nothing when it was refused).
  void apply_(std::function<void(FlagEntry&)> change);

  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

}  // namespace ziv::cvar

#define ZIV_DEFINE_FLAG_BOOL(name, default_value, category, description)                                   \
  bool FLAGS_##name = default_value;                                                                      \
  bool& FLAGS_##name##_storage_() { return FLAGS_##name; }                                                \
  static ::ziv::cvar::FlagRegistrar FLAGS_##name##_registrar_ = ::ziv::cvar::FlagRegistrar(              \
      ::ziv::cvar::MakeBoolFlag(#name, category, description, &FLAGS_##name##_storage_, default_value))

#define ZIV_DEFINE_FLAG_INT32(name, default_value, category, description)                                  \
  int32_t FLAGS_##name = default_value;                                                                   \
  int32_t& FLAGS_##name##_storage_() { return FLAGS_##name; }                                             \
  static ::ziv::cvar::FlagRegistrar FLAGS_##name##_registrar_ = ::ziv::cvar::FlagRegistrar(              \
      ::ziv::cvar::MakeInt32Flag(#name, category, description, &FLAGS_##name##_storage_, default_value))

#define ZIV_DEFINE_FLAG_DOUBLE(name, default_value, category, description)                                 \
  double FLAGS_##name = default_value;                                                                    \
  double& FLAGS_##name##_storage_() { return FLAGS_##name; }                                              \
  static ::ziv::cvar::FlagRegistrar FLAGS_##name##_registrar_ = ::ziv::cvar::FlagRegistrar(              \
      ::ziv::cvar::MakeDoubleFlag(#name, category, description, &FLAGS_##name##_storage_, default_value))

// A string's storage is a function-local static, so that its first use (thread-safe) can come from any unit's
// static initialiser; a default of up to 15 characters fits the string's inline buffer.
#define ZIV_DEFINE_FLAG_STRING(name, default_text, category, description)                                  \
  std::string& FLAGS_##name##_storage_() {                                                                \
    static std::string storage(default_text);                                                             \
    return storage;                                                                                       \
  }                                                                                                       \
  static ::ziv::cvar::FlagRegistrar FLAGS_##name##_registrar_ = ::ziv::cvar::FlagRegistrar(              \
      ::ziv::cvar::MakeStringFlag(#name, category, description, &FLAGS_##name##_storage_, default_text))

#define ZIV_DECLARE_FLAG_BOOL(name) \
  extern bool FLAGS_##name;         \
  bool& FLAGS_##name##_storage_()
#define ZIV_DECLARE_FLAG_INT32(name) \
  extern int32_t FLAGS_##name;       \
  int32_t& FLAGS_##name##_storage_()
#define ZIV_DECLARE_FLAG_DOUBLE(name) \
  extern double FLAGS_##name;         \
  double& FLAGS_##name##_storage_()
#define ZIV_DECLARE_FLAG_STRING(name) std::string& FLAGS_##name##_storage_()
