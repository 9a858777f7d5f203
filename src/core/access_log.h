// Access lines of the engine log: "<remote> <host> <method> <uri>", one per request.
//
// The lines of requests that end during one pass of a worker's event loop are gathered and
// written together once the handlers ready in that pass have run: a busy worker then makes one
// write for many requests instead of one each, and a lone request's line still follows it at once.
// Each line is a whole record of platform::log::Std(). Called on the worker's own thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <string_view>

namespace velanx::core {

void LogAccess(const boost::asio::any_io_executor& ex, std::string_view remote, std::string_view host,
               std::string_view method, std::string_view uri);

}  // namespace velanx::core
