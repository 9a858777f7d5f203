#include "platform/net/address_text.h"

#include <cctype>

namespace velanx::platform::net {

std::string IpText(const boost::asio::ip::address& addr) {
  if (addr.is_v6()) {
    const auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    return v6.to_string();
  }
  return addr.to_string();
}

std::string AddrPortText(const boost::asio::ip::tcp::endpoint& ep) {
  const std::string host = IpText(ep.address());
  const std::string port = std::to_string(ep.port());
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::string OsErrorText(const boost::system::error_code& ec) {
  std::string msg = ec.message();
  // Only lower a capital that starts a word of prose ("Address ..."), never an acronym.
  if (msg.size() >= 2 && std::isupper(static_cast<unsigned char>(msg[0])) &&
      std::islower(static_cast<unsigned char>(msg[1]))) {
    msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  }
  return msg;
}

}  // namespace velanx::platform::net
