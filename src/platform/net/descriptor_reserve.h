// The process's limit on open descriptors, and a few descriptors kept free below it.
//
// A server that hands out a descriptor to every client that asks runs out of them under load or
// an attack, and then fails at what matters more than one more client: writing its own files,
// logging, reading a cached certificate, looking a backend's name up. So the last descriptors
// below the limit are kept back. The kernel always hands out the lowest free number, so a new
// descriptor numbered at or above (limit - n) means at most n are left:
//   - an accepted connection that lands in the reserve is to be closed at once (shed);
//   - a connection the process opens itself (to a backend) may use the upper half of the reserve
//     (clients already taken in get their backends), never the lower half, which stays for files
//     and name lookups.
//
// The limit is read once, at first use, and again after RaiseDescriptorLimit or
// RereadDescriptorLimit; the checks are one relaxed atomic load. Thread-safe.
#pragma once

#include "platform/base/result.h"

namespace velanx::platform::net {

// What the process may need at one time besides its connections: the mappings file and the
// directory it is synced through, the log file and its rotation, a few certificate cache files,
// and the name lookups of concurrent backend dials (each may open the resolver's files and a
// socket). 64 covers that with room to spare while costing nothing worth counting out of any
// real limit (1024 at the least).
inline constexpr int kDescriptorReserve = 64;

// Raises the soft limit on open descriptors to the hard limit (to the system's ceiling when the
// hard limit is unlimited), then reads the limit again. An error only when the system refused;
// the old limit then stays in force.
Status RaiseDescriptorLimit();

// Reads the soft limit again, after it was changed from outside.
void RereadDescriptorLimit();

// The soft limit as last read.
long DescriptorLimit();

// Whether a descriptor just made by accept leaves fewer than kDescriptorReserve free.
bool InAcceptReserve(int fd);

// Whether a descriptor just opened for an outgoing connection leaves fewer than half of
// kDescriptorReserve free.
bool InDialReserve(int fd);

}  // namespace velanx::platform::net
