#include "platform/net/descriptor_reserve.h"

#include <sys/resource.h>

#include <atomic>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <climits>
#include <fstream>
#include <string>

#include "platform/net/address_text.h"

namespace velanx::platform::net {
namespace {

// 0 until first read. Relaxed: the value is a hint that is only ever replaced whole.
std::atomic<long> softLimit{0};

long toLong(rlim_t v) {
  return v == RLIM_INFINITY || v > static_cast<rlim_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(v);
}

long readLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return LONG_MAX;  // unknown: keep nothing back
  const long v = toLong(r.rlim_cur);
  softLimit.store(v, std::memory_order_relaxed);
  return v;
}

long limit() {
  const long v = softLimit.load(std::memory_order_relaxed);
  return v != 0 ? v : readLimit();
}

// The most descriptors the kernel lets any process have: the ceiling for an unlimited hard limit.
rlim_t systemCeiling() {
  std::ifstream in("/proc/sys/fs/nr_open");
  unsigned long v = 0;
  if (in >> v && v > 0) return static_cast<rlim_t>(v);
  return 1024 * 1024;  // the kernel's default
}

std::string errnoText(int err) { return OsErrorText(boost::system::error_code(err, boost::system::system_category())); }

}  // namespace

Status RaiseDescriptorLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) {
    const int err = errno;
    readLimit();
    return Error("getrlimit RLIMIT_NOFILE: " + errnoText(err));
  }
  const rlim_t want = r.rlim_max == RLIM_INFINITY ? systemCeiling() : r.rlim_max;
  if (r.rlim_cur != RLIM_INFINITY && r.rlim_cur < want) {
    const rlim_t was = r.rlim_cur;
    r.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &r) != 0) {
      const int err = errno;
      readLimit();
      return Error("setrlimit RLIMIT_NOFILE from " + std::to_string(was) + " to " + std::to_string(want) + ": " +
                   errnoText(err));
    }
  }
  readLimit();
  return Ok();
}

void RereadDescriptorLimit() { readLimit(); }

long DescriptorLimit() { return limit(); }

bool InAcceptReserve(int fd) { return fd >= limit() - kDescriptorReserve; }

bool InDialReserve(int fd) { return fd >= limit() - kDescriptorReserve / 2; }

}  // namespace velanx::platform::net
