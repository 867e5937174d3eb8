/*
 * Owns file descriptors and turns failed system calls into refusals that pair an errno name with
 * readable text. Permission errors on opening get advice naming the group that owns the path;
 * other errors go through the general refusal. The error number comes in as an argument, so a
 * caller must save errno before another call can change it.
 */
#include "radio/linux/descriptor.hpp"

#include <grp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace vantri_node::radio::linux {

int ioctl_retrying(int fd, unsigned long request, void* arg) {
  int r;
  do {
    r = ::ioctl(fd, request, arg);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Closes its own descriptor before taking the other's. Without the self check, assigning an object
// to itself would close the descriptor it should keep.
Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

// Leaves -1 behind, so a later `reset` closes nothing and closing falls to the caller.
int Descriptor::release() noexcept { return std::exchange(fd_, -1); }

void Descriptor::reset() noexcept {
  // Linux frees the descriptor even when close reports EINTR: never retry.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::string_view errno_name(int error) noexcept {
  struct Name {
    int error;
    std::string_view name;
  };
  static constexpr Name kNames[] = {
      {EPERM, "EPERM"},   {ENOENT, "ENOENT"}, {EINTR, "EINTR"},       {EIO, "EIO"},
      {ENXIO, "ENXIO"},   {EBADF, "EBADF"},   {EAGAIN, "EAGAIN"},     {ENOMEM, "ENOMEM"},
      {EACCES, "EACCES"}, {EFAULT, "EFAULT"}, {EBUSY, "EBUSY"},       {ENODEV, "ENODEV"},
      {ENOTDIR, "ENOTDIR"}, {EINVAL, "EINVAL"}, {EMFILE, "EMFILE"},   {ENFILE, "ENFILE"},
      {ENOTTY, "ENOTTY"}, {ENOSPC, "ENOSPC"}, {EROFS, "EROFS"},       {EMSGSIZE, "EMSGSIZE"},
      {ENOTSUP, "ENOTSUP"}, {ETIMEDOUT, "ETIMEDOUT"}, {ESHUTDOWN, "ESHUTDOWN"},
  };
  for (const Name& n : kNames) {
    if (n.error == error) return n.name;
  }
  // An error outside the table is also named EIO; in `system_refusal` the strerror text still
  // tells it apart.
  return "EIO";
}

Refusal system_refusal(int error, std::string what) {
  what += ": ";
  what += std::strerror(error);
  return refuse(std::string(errno_name(error)), std::move(what));
}

std::string owning_group(const std::string& path, std::string_view fallback) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::string(fallback);
  std::array<char, 1024> buffer{};
  struct group entry {};
  struct group* found = nullptr;
  // A missing group yields success with a null `found`, hence both checks. Group 0 falls back too.
  if (::getgrgid_r(st.st_gid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->gr_gid == 0) {
    return std::string(fallback);
  }
  return found->gr_name;
}

Refusal open_refusal(int error, const std::string& path, std::string_view group) {
  if (error == EACCES || error == EPERM) {
    const std::string owner = owning_group(path, group);
    return refuse(std::string(errno_name(error)),
                  "permission denied opening " + path + ": it opens for root and the group " + owner +
                      " (sudo usermod -aG " + owner + " $USER, then log in again)");
  }
  return system_refusal(error, "cannot open " + path);
}

}  // namespace vantri_node::radio::linux
