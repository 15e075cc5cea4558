#pragma once
// A blocking HTTP/1.1 GET for tests of the metrics endpoint, and promtool's
// check of a Prometheus exposition.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace zantvelk::test {

struct HttpReply {
  int status = 0;
  std::string headers;  // the header block, status line included
  std::string body;
};

// One request with "Connection: close"; nothing when the connection fails or no
// complete reply comes within `timeout`.
std::optional<HttpReply> http_get(const boost::asio::ip::tcp::endpoint& at, const std::string& path,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                  const std::string& method = "GET");

struct PromtoolResult {
  int exit_code = -1;
  std::string output;  // its standard output and error
};

// `promtool check metrics` with `exposition` on its standard input.
PromtoolResult promtool_check_metrics(const std::string& exposition);

// The value of one sample line "name{labels} value" (labels as written, e.g.
// R"(zantvelk_refusals_total{reason="target_offline"})"), or nothing.
std::optional<double> sample_value(const std::string& exposition, const std::string& series);

}  // namespace zantvelk::test
