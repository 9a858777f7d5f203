// `velanx cluster join|leave`: writes or removes the cluster file <app dir>/data/cluster.conf,
// which the engine reads at its next start. Nothing is sent to a running engine.
#pragma once

#include <string>
#include <string_view>

#include "main/commands.h"
#include "platform/base/result.h"

namespace velanx::cli {

// An etcd client URL the cluster file can hold: http or https, a host (a name, an IPv4 address or
// a bracketed IPv6 address) and a port from 1 to 65535, nothing after but an optional "/".
Status CheckEndpointUrl(std::string_view url);

// The command: 0 when the file was written or removed (or there was none to remove), 1 when a
// URL or a file given is unusable or the file could not be changed, 2 (usage on standard error)
// when the command is incomplete or unknown.
int ClusterCommand(const Invocation& invocation);

// The same on another application directory (tests).
int ClusterCommandIn(const Invocation& invocation, const std::string& appDir);

}  // namespace velanx::cli
