/*
 * Gives each open descriptor a single owner and turns errno values into refusals a user can act
 * on. A failed system call's errno first becomes a code, its symbolic name where one is known, and
 * then a Refusal that pairs the code with a sentence. Permission errors take a longer path, in
 * which the device file's mode and group decide what advice the sentence gives. The callers pass
 * errno as a plain int, so the library calls made while a message is built cannot change the error
 * being reported.
 */
#include "radio/driver/linux/descriptor.hpp"

#include <grp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace vantri_node::radio::linux {

// Returns what ioctl returned last and leaves its errno for the caller to read. Only EINTR leads
// to another try; any other error comes back at once. Each try passes the same arg.
int ioctl_retrying(int fd, unsigned long request, void* arg) {
  // A few signals in a row are the timers of a busy process; a signal on
  // every try is a storm that would hold the script's thread for ever, so the
  // call then fails with EINTR.
  int r = ::ioctl(fd, request, arg);
  // The call above counts as the first try, so with kIoctlTries at 64 this loop adds at most 63
  // more. The errno test comes after r < 0 because errno means nothing after a call that
  // succeeded.
  for (int tries = 1; r < 0 && errno == EINTR && tries < kIoctlTries; ++tries) r = ::ioctl(fd, request, arg);
  return r;
}

// Closes what this object held, then takes over the other's descriptor and leaves the other empty,
// so one number never has two owners.
Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  // Without this test a self-move would close the descriptor in reset() and then take back the -1
  // that reset() left behind.
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

// Hands the number to the caller, who must now close it, and leaves -1 so that the destructor
// closes nothing. An empty object gives -1.
int Descriptor::release() noexcept { return std::exchange(fd_, -1); }

// Closes the descriptor if there is one; on an empty object it does nothing, so it may be called
// any number of times. The field is already -1 when close runs, so a later reset or the destructor
// cannot close the same number again after the kernel has given it to another file.
void Descriptor::reset() noexcept {
  // Linux frees the descriptor even when close reports EINTR: never retry.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// Looks the number up in a fixed table and returns a view of a string literal, which stays valid
// for the life of the program. It allocates nothing, which lets it be noexcept.
std::string_view errno_name(int error) noexcept {
  struct Name {
    int error;
    std::string_view name;
  };
  // Every name <errno.h> gives on Linux, so that a script sees the system's
  // own; an alias (EWOULDBLOCK, EDEADLOCK, EOPNOTSUPP) shares its number with
  // the name listed.
#define VANTRI_ERRNO(e) {e, #e},
  // The macro uses its argument twice: plain e expands to the number, while #e keeps the spelling,
  // so EBUSY gives {16, "EBUSY"}. The #ifdef around each entry lets the table build where a name
  // is not defined.
  static constexpr Name kNames[] = {
#ifdef EPERM
      VANTRI_ERRNO(EPERM)
#endif
#ifdef ENOENT
      VANTRI_ERRNO(ENOENT)
#endif
#ifdef ESRCH
      VANTRI_ERRNO(ESRCH)
#endif
#ifdef EINTR
      VANTRI_ERRNO(EINTR)
#endif
#ifdef EIO
      VANTRI_ERRNO(EIO)
#endif
#ifdef ENXIO
      VANTRI_ERRNO(ENXIO)
#endif
#ifdef E2BIG
      VANTRI_ERRNO(E2BIG)
#endif
#ifdef ENOEXEC
      VANTRI_ERRNO(ENOEXEC)
#endif
#ifdef EBADF
      VANTRI_ERRNO(EBADF)
#endif
#ifdef ECHILD
      VANTRI_ERRNO(ECHILD)
#endif
#ifdef EAGAIN
      VANTRI_ERRNO(EAGAIN)
#endif
#ifdef ENOMEM
      VANTRI_ERRNO(ENOMEM)
#endif
#ifdef EACCES
      VANTRI_ERRNO(EACCES)
#endif
#ifdef EFAULT
      VANTRI_ERRNO(EFAULT)
#endif
#ifdef ENOTBLK
      VANTRI_ERRNO(ENOTBLK)
#endif
#ifdef EBUSY
      VANTRI_ERRNO(EBUSY)
#endif
#ifdef EEXIST
      VANTRI_ERRNO(EEXIST)
#endif
#ifdef EXDEV
      VANTRI_ERRNO(EXDEV)
#endif
#ifdef ENODEV
      VANTRI_ERRNO(ENODEV)
#endif
#ifdef ENOTDIR
      VANTRI_ERRNO(ENOTDIR)
#endif
#ifdef EISDIR
      VANTRI_ERRNO(EISDIR)
#endif
#ifdef EINVAL
      VANTRI_ERRNO(EINVAL)
#endif
#ifdef ENFILE
      VANTRI_ERRNO(ENFILE)
#endif
#ifdef EMFILE
      VANTRI_ERRNO(EMFILE)
#endif
#ifdef ENOTTY
      VANTRI_ERRNO(ENOTTY)
#endif
#ifdef ETXTBSY
      VANTRI_ERRNO(ETXTBSY)
#endif
#ifdef EFBIG
      VANTRI_ERRNO(EFBIG)
#endif
#ifdef ENOSPC
      VANTRI_ERRNO(ENOSPC)
#endif
#ifdef ESPIPE
      VANTRI_ERRNO(ESPIPE)
#endif
#ifdef EROFS
      VANTRI_ERRNO(EROFS)
#endif
#ifdef EMLINK
      VANTRI_ERRNO(EMLINK)
#endif
#ifdef EPIPE
      VANTRI_ERRNO(EPIPE)
#endif
#ifdef EDOM
      VANTRI_ERRNO(EDOM)
#endif
#ifdef ERANGE
      VANTRI_ERRNO(ERANGE)
#endif
#ifdef EDEADLK
      VANTRI_ERRNO(EDEADLK)
#endif
#ifdef ENAMETOOLONG
      VANTRI_ERRNO(ENAMETOOLONG)
#endif
#ifdef ENOLCK
      VANTRI_ERRNO(ENOLCK)
#endif
#ifdef ENOSYS
      VANTRI_ERRNO(ENOSYS)
#endif
#ifdef ENOTEMPTY
      VANTRI_ERRNO(ENOTEMPTY)
#endif
#ifdef ELOOP
      VANTRI_ERRNO(ELOOP)
#endif
#ifdef ENOMSG
      VANTRI_ERRNO(ENOMSG)
#endif
#ifdef EIDRM
      VANTRI_ERRNO(EIDRM)
#endif
#ifdef ECHRNG
      VANTRI_ERRNO(ECHRNG)
#endif
#ifdef EL2NSYNC
      VANTRI_ERRNO(EL2NSYNC)
#endif
#ifdef EL3HLT
      VANTRI_ERRNO(EL3HLT)
#endif
#ifdef EL3RST
      VANTRI_ERRNO(EL3RST)
#endif
#ifdef ELNRNG
      VANTRI_ERRNO(ELNRNG)
#endif
#ifdef EUNATCH
      VANTRI_ERRNO(EUNATCH)
#endif
#ifdef ENOCSI
      VANTRI_ERRNO(ENOCSI)
#endif
#ifdef EL2HLT
      VANTRI_ERRNO(EL2HLT)
#endif
#ifdef EBADE
      VANTRI_ERRNO(EBADE)
#endif
#ifdef EBADR
      VANTRI_ERRNO(EBADR)
#endif
#ifdef EXFULL
      VANTRI_ERRNO(EXFULL)
#endif
#ifdef ENOANO
      VANTRI_ERRNO(ENOANO)
#endif
#ifdef EBADRQC
      VANTRI_ERRNO(EBADRQC)
#endif
#ifdef EBADSLT
      VANTRI_ERRNO(EBADSLT)
#endif
#ifdef EBFONT
      VANTRI_ERRNO(EBFONT)
#endif
#ifdef ENOSTR
      VANTRI_ERRNO(ENOSTR)
#endif
#ifdef ENODATA
      VANTRI_ERRNO(ENODATA)
#endif
#ifdef ETIME
      VANTRI_ERRNO(ETIME)
#endif
#ifdef ENOSR
      VANTRI_ERRNO(ENOSR)
#endif
#ifdef ENONET
      VANTRI_ERRNO(ENONET)
#endif
#ifdef ENOPKG
      VANTRI_ERRNO(ENOPKG)
#endif
#ifdef EREMOTE
      VANTRI_ERRNO(EREMOTE)
#endif
#ifdef ENOLINK
      VANTRI_ERRNO(ENOLINK)
#endif
#ifdef EADV
      VANTRI_ERRNO(EADV)
#endif
#ifdef ESRMNT
      VANTRI_ERRNO(ESRMNT)
#endif
#ifdef ECOMM
      VANTRI_ERRNO(ECOMM)
#endif
#ifdef EPROTO
      VANTRI_ERRNO(EPROTO)
#endif
#ifdef EMULTIHOP
      VANTRI_ERRNO(EMULTIHOP)
#endif
#ifdef EDOTDOT
      VANTRI_ERRNO(EDOTDOT)
#endif
#ifdef EBADMSG
      VANTRI_ERRNO(EBADMSG)
#endif
#ifdef EOVERFLOW
      VANTRI_ERRNO(EOVERFLOW)
#endif
#ifdef ENOTUNIQ
      VANTRI_ERRNO(ENOTUNIQ)
#endif
#ifdef EBADFD
      VANTRI_ERRNO(EBADFD)
#endif
#ifdef EREMCHG
      VANTRI_ERRNO(EREMCHG)
#endif
#ifdef ELIBACC
      VANTRI_ERRNO(ELIBACC)
#endif
#ifdef ELIBBAD
      VANTRI_ERRNO(ELIBBAD)
#endif
#ifdef ELIBSCN
      VANTRI_ERRNO(ELIBSCN)
#endif
#ifdef ELIBMAX
      VANTRI_ERRNO(ELIBMAX)
#endif
#ifdef ELIBEXEC
      VANTRI_ERRNO(ELIBEXEC)
#endif
#ifdef EILSEQ
      VANTRI_ERRNO(EILSEQ)
#endif
#ifdef ERESTART
      VANTRI_ERRNO(ERESTART)
#endif
#ifdef ESTRPIPE
      VANTRI_ERRNO(ESTRPIPE)
#endif
#ifdef EUSERS
      VANTRI_ERRNO(EUSERS)
#endif
#ifdef ENOTSOCK
      VANTRI_ERRNO(ENOTSOCK)
#endif
#ifdef EDESTADDRREQ
      VANTRI_ERRNO(EDESTADDRREQ)
#endif
#ifdef EMSGSIZE
      VANTRI_ERRNO(EMSGSIZE)
#endif
#ifdef EPROTOTYPE
      VANTRI_ERRNO(EPROTOTYPE)
#endif
#ifdef ENOPROTOOPT
      VANTRI_ERRNO(ENOPROTOOPT)
#endif
#ifdef EPROTONOSUPPORT
      VANTRI_ERRNO(EPROTONOSUPPORT)
#endif
#ifdef ESOCKTNOSUPPORT
      VANTRI_ERRNO(ESOCKTNOSUPPORT)
#endif
#ifdef ENOTSUP
      VANTRI_ERRNO(ENOTSUP)
#endif
#ifdef EPFNOSUPPORT
      VANTRI_ERRNO(EPFNOSUPPORT)
#endif
#ifdef EAFNOSUPPORT
      VANTRI_ERRNO(EAFNOSUPPORT)
#endif
#ifdef EADDRINUSE
      VANTRI_ERRNO(EADDRINUSE)
#endif
#ifdef EADDRNOTAVAIL
      VANTRI_ERRNO(EADDRNOTAVAIL)
#endif
#ifdef ENETDOWN
      VANTRI_ERRNO(ENETDOWN)
#endif
#ifdef ENETUNREACH
      VANTRI_ERRNO(ENETUNREACH)
#endif
#ifdef ENETRESET
      VANTRI_ERRNO(ENETRESET)
#endif
#ifdef ECONNABORTED
      VANTRI_ERRNO(ECONNABORTED)
#endif
#ifdef ECONNRESET
      VANTRI_ERRNO(ECONNRESET)
#endif
#ifdef ENOBUFS
      VANTRI_ERRNO(ENOBUFS)
#endif
#ifdef EISCONN
      VANTRI_ERRNO(EISCONN)
#endif
#ifdef ENOTCONN
      VANTRI_ERRNO(ENOTCONN)
#endif
#ifdef ESHUTDOWN
      VANTRI_ERRNO(ESHUTDOWN)
#endif
#ifdef ETOOMANYREFS
      VANTRI_ERRNO(ETOOMANYREFS)
#endif
#ifdef ETIMEDOUT
      VANTRI_ERRNO(ETIMEDOUT)
#endif
#ifdef ECONNREFUSED
      VANTRI_ERRNO(ECONNREFUSED)
#endif
#ifdef EHOSTDOWN
      VANTRI_ERRNO(EHOSTDOWN)
#endif
#ifdef EHOSTUNREACH
      VANTRI_ERRNO(EHOSTUNREACH)
#endif
#ifdef EALREADY
      VANTRI_ERRNO(EALREADY)
#endif
#ifdef EINPROGRESS
      VANTRI_ERRNO(EINPROGRESS)
#endif
#ifdef ESTALE
      VANTRI_ERRNO(ESTALE)
#endif
#ifdef EUCLEAN
      VANTRI_ERRNO(EUCLEAN)
#endif
#ifdef ENOTNAM
      VANTRI_ERRNO(ENOTNAM)
#endif
#ifdef ENAVAIL
      VANTRI_ERRNO(ENAVAIL)
#endif
#ifdef EISNAM
      VANTRI_ERRNO(EISNAM)
#endif
#ifdef EREMOTEIO
      VANTRI_ERRNO(EREMOTEIO)
#endif
#ifdef EDQUOT
      VANTRI_ERRNO(EDQUOT)
#endif
#ifdef ENOMEDIUM
      VANTRI_ERRNO(ENOMEDIUM)
#endif
#ifdef EMEDIUMTYPE
      VANTRI_ERRNO(EMEDIUMTYPE)
#endif
#ifdef ECANCELED
      VANTRI_ERRNO(ECANCELED)
#endif
#ifdef ENOKEY
      VANTRI_ERRNO(ENOKEY)
#endif
#ifdef EKEYEXPIRED
      VANTRI_ERRNO(EKEYEXPIRED)
#endif
#ifdef EKEYREVOKED
      VANTRI_ERRNO(EKEYREVOKED)
#endif
#ifdef EKEYREJECTED
      VANTRI_ERRNO(EKEYREJECTED)
#endif
#ifdef EOWNERDEAD
      VANTRI_ERRNO(EOWNERDEAD)
#endif
#ifdef ENOTRECOVERABLE
      VANTRI_ERRNO(ENOTRECOVERABLE)
#endif
#ifdef ERFKILL
      VANTRI_ERRNO(ERFKILL)
#endif
#ifdef EHWPOISON
      VANTRI_ERRNO(EHWPOISON)
#endif
  };
#undef VANTRI_ERRNO
  // A linear scan is enough here, as names are looked up only when a refusal is being built. The
  // first entry with the number wins.
  for (const Name& n : kNames) {
    if (n.error == error) return n.name;
  }
  // Zero ends here as well, since no errno name stands for 0. errno_code tells this case by the
  // empty view.
  return {};
}

// For example, 16 gives "EBUSY", while 9999 matches no entry and gives "errno 9999", so the code
// is never empty.
std::string errno_code(int error) {
  const std::string_view name = errno_name(error);
  return name.empty() ? "errno " + std::to_string(error) : std::string(name);
}

// Takes the text by value and extends it in place: "cannot open /dev/spidev0.1" with EBUSY becomes
// "cannot open /dev/spidev0.1: Device or resource busy", under the code "EBUSY".
Refusal system_refusal(int error, std::string what) {
  what += ": ";
  what += std::strerror(error);
  return refuse(errno_code(error), std::move(what));
}

// Nothing is returned only when the mode was read and shuts the group out; every other doubt gives
// the fallback. With mode 0660 the group's name is looked up, while 0640 lacks the group's write
// bit and gives nothing.
std::optional<std::string> owning_group(const std::string& path, std::string_view fallback) {
  struct stat st {};
  // A failed stat says nothing about the group's rights, so it must not be reported as a group
  // without access.
  if (::stat(path.c_str(), &st) != 0) return std::string(fallback);
  // A group that may not read and write the device opens nothing for its members.
  if ((st.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP)) return std::nullopt;
  // Holds the strings that entry points to, gr_name among them, so it has to outlive each use of
  // found.
  std::array<char, 1024> buffer{};
  struct group entry {};
  struct group* found = nullptr;
  // Three cases end in the fallback: the lookup fails, as it does with ERANGE when the entry needs
  // more than 1024 bytes; it succeeds but the gid has no entry, which leaves found null; or the
  // group is root's own, gid 0, which a user should not be told to join.
  if (::getgrgid_r(st.st_gid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->gr_gid == 0) {
    return std::string(fallback);
  }
  // Copied into a string of its own, because gr_name points into the local buffer.
  return std::string(found->gr_name);
}

// Sorts the errors in two: EACCES and EPERM get advice drawn from the file's mode and group, and
// the rest get the system's own text. The group argument is the name to fall back on when the real
// one cannot be told.
Refusal open_refusal(int error, const std::string& path, std::string_view group) {
  if (error == EACCES || error == EPERM) {
    const auto owner = owning_group(path, group);
    if (!owner) {
      // Joining a group would change nothing with this mode, so the advice is to change the
      // device's group instead.
      return refuse(errno_code(error), "permission denied opening " + path +
                                           ": no group may open it for reading and writing, only its owner (a udev "
                                           "rule can give it to a group such as " + std::string(group) + ")");
    }
    // The group is the one found on the file where it could be read, so the command fits this
    // system's setup. A new login is needed because a running session keeps the groups it started
    // with.
    return refuse(errno_code(error),
                  "permission denied opening " + path + ": it opens for root and the group " + *owner +
                      " (sudo usermod -aG " + *owner + " $USER, then log in again)");
  }
  return system_refusal(error, "cannot open " + path);
}

}  // namespace vantri_node::radio::linux
