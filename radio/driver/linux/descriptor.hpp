// A file descriptor owned by one object, and the refusals built from errno.
#pragma once

#include "common/outcome.hpp"

#include <optional>
#include <string>
#include <string_view>

// `linux` is a predefined macro in GNU dialects; the build compiles standard
// C++ (CMAKE_CXX_EXTENSIONS OFF), where it is an ordinary name.
namespace vantri_node::radio::linux {

class Descriptor {
 public:
  Descriptor() noexcept = default;
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept;
  void reset() noexcept;

 private:
  int fd_ = -1;
};

// ioctl(2), again when a signal interrupts it, up to kIoctlTries in all:
// then it fails with EINTR.
inline constexpr int kIoctlTries = 64;
int ioctl_retrying(int fd, unsigned long request, void* arg);

// The errno's symbolic name ("EBUSY"), or empty for a number <errno.h> has
// no name for.
std::string_view errno_name(int error) noexcept;
// The `code` a script sees: the name, or "errno <n>" for a number without one.
std::string errno_code(int error);

// "<what>: <strerror>", coded with the errno's name.
[[gnu::cold]] Refusal system_refusal(int error, std::string what);

// The group that owns `path` ("spi"), `fallback` when it cannot be told, or
// nothing when the device's mode gives its group no access.
std::optional<std::string> owning_group(const std::string& path, std::string_view fallback);

// The opening refusal for the errors a user can act on alike for every
// device: permission (naming the groups that open it) and the rest.
[[gnu::cold]] Refusal open_refusal(int error, const std::string& path, std::string_view group);

}  // namespace vantri_node::radio::linux
