#include "core/cluster_config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/posix/fd.h"
#include "platform/text/format.h"

namespace velanx::core {
namespace {

constexpr std::string_view kBlanks = " \t";

std::string_view trim(std::string_view s) {
  const size_t first = s.find_first_not_of(std::string_view(" \t\r"));
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(std::string_view(" \t\r"));
  return s.substr(first, last - first + 1);
}

// A value must survive the round trip through one line: no line break, no blank at either end
// (the reader trims them), and not empty.
bool writable(std::string_view value) {
  return !value.empty() && value.find_first_of("\r\n") == std::string_view::npos && trim(value) == value;
}

Error lineError(const std::string& path, size_t line, std::string_view what) {
  return Error(platform::text::Format("%s: line %s: %s", path, std::to_string(line), what));
}

}  // namespace

Result<std::optional<ClusterConfig>> LoadClusterConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int err = errno;
    if (err == ENOENT) return std::optional<ClusterConfig>();
    return Error(path + ": " + std::strerror(err));
  }
  // The file is a handful of short lines; anything far larger is not a cluster file.
  constexpr std::streamsize kMaxSize = 64 << 10;
  std::string data(static_cast<size_t>(kMaxSize) + 1, '\0');
  in.read(data.data(), kMaxSize + 1);
  if (in.bad()) return Error(path + ": could not be read");
  data.resize(static_cast<size_t>(in.gcount()));
  if (data.size() > static_cast<size_t>(kMaxSize)) return Error(path + ": larger than 64 KiB");

  ClusterConfig config;
  std::istringstream lines(data);
  size_t number = 0;
  for (std::string raw; std::getline(lines, raw);) {
    ++number;
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    const size_t blank = line.find_first_of(kBlanks);
    const std::string_view word = line.substr(0, blank);
    const std::string_view value = blank == std::string_view::npos ? std::string_view() : trim(line.substr(blank));
    if (value.empty()) return lineError(path, number, platform::text::Format("\"%s\" needs a value", word));
    std::string* single = nullptr;
    if (word == "endpoint") {
      if (value.find_first_of(kBlanks) != std::string_view::npos) {
        return lineError(path, number, "an endpoint is one URL without blanks");
      }
      config.endpoints.emplace_back(value);
      continue;
    } else if (word == "ca") {
      single = &config.ca_file;
    } else if (word == "cert") {
      single = &config.cert_file;
    } else if (word == "key") {
      single = &config.key_file;
    } else {
      return lineError(path, number, platform::text::Format("unknown setting \"%s\"", word));
    }
    if (!single->empty()) return lineError(path, number, platform::text::Format("\"%s\" given twice", word));
    *single = std::string(value);
  }
  if (config.endpoints.empty()) return Error(path + ": no endpoint");
  if (config.cert_file.empty() != config.key_file.empty()) {
    return Error(path + ": a client certificate needs both \"cert\" and \"key\"");
  }
  return std::optional<ClusterConfig>(std::move(config));
}

Status WriteClusterConfig(const std::string& path, const ClusterConfig& config) {
  if (config.endpoints.empty()) return Error("no endpoint");
  std::string content = "# The etcd cluster this node shares its mappings and certificates through.\n";
  for (const std::string& e : config.endpoints) {
    if (!writable(e) || e.find_first_of(kBlanks) != std::string::npos) return Error("unusable endpoint: " + e);
    content += "endpoint " + e + "\n";
  }
  const std::pair<std::string_view, const std::string*> files[] = {
      {"ca", &config.ca_file}, {"cert", &config.cert_file}, {"key", &config.key_file}};
  for (const auto& [word, value] : files) {
    if (value->empty()) continue;
    if (!writable(*value)) return Error(platform::text::Format("unusable %s file name: %s", word, *value));
    content += std::string(word) + " " + *value + "\n";
  }
  // Mode 0600 whatever was there before: the file names the key that opens the cluster.
  const platform::posix::ReplaceOptions options{.temp = path + ".tmp-XXXXXX", .mode = 0600};
  if (const auto failed = platform::posix::ReplaceFile(path, options, content)) {
    return Error(path + ": " + std::strerror(failed->err));
  }
  return Ok();
}

platform::etcd::ClientSettings ClientSettingsFor(const ClusterConfig& config) {
  platform::etcd::ClientSettings settings;
  settings.endpoints = config.endpoints;
  settings.ca_file = config.ca_file;
  settings.cert_file = config.cert_file;
  settings.key_file = config.key_file;
  return settings;
}

}  // namespace velanx::core
