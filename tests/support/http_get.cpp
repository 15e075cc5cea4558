/*
 * Fetches one HTTP reply with a deadline, runs promtool over a metrics text, and picks single
 * sample values out of such a text. http_get chains connect, write and repeated reads as callbacks
 * on its own io_context, racing them against a timer. The callbacks capture locals by reference,
 * which holds because io.run() returns only once no operation is pending.
 */
#include "tests/support/http_get.hpp"

#include <array>
#include <fstream>
#include <functional>
#include <sstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace zantvelk::test {

namespace asio = boost::asio;
using asio::ip::tcp;

std::optional<HttpReply> http_get(const tcp::endpoint& at, const std::string& path,
                                  std::chrono::milliseconds timeout, const std::string& method) {
  asio::io_context io;
  tcp::socket socket(io);
  std::string raw;
  bool ok = false;
  const std::string request =
      method + " " + path + " HTTP/1.1\r\nHost: " + at.address().to_string() + "\r\nConnection: close\r\n\r\n";
  asio::steady_timer deadline(io, timeout);
  // On expiry, closing the socket makes the pending operation finish with an error, which ends the
  // chain. A cancelled timer arrives with an error code and leaves the socket alone. Each end of
  // the chain cancels the timer, or io.run() would linger until the timeout.
  deadline.async_wait([&](boost::system::error_code ec) {
    if (!ec) socket.close();
  });
  std::array<char, 4096> chunk{};
  std::function<void()> read_more = [&] {
    socket.async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t n) {
      // Appended before ec is examined, so bytes delivered along with an end or error are kept.
      raw.append(chunk.data(), n);
      // With "Connection: close" the peer's end of stream marks the end of the reply; it is the
      // one outcome that sets ok.
      if (ec == asio::error::eof) {
        ok = true;
        deadline.cancel();
      } else if (!ec) {
        read_more();
      } else {
        deadline.cancel();
      }
    });
  };
  socket.async_connect(at, [&](boost::system::error_code ec) {
    if (ec) {
      deadline.cancel();
      return;
    }
    asio::async_write(socket, asio::buffer(request), [&](boost::system::error_code wec, std::size_t) {
      if (wec) {
        deadline.cancel();
        return;
      }
      read_more();
    });
  });
  io.run();
  if (!ok) return std::nullopt;
  const auto split = raw.find("\r\n\r\n");
  if (split == std::string::npos || !raw.starts_with("HTTP/1.1 ")) return std::nullopt;
  HttpReply reply;
  reply.headers = raw.substr(0, split);
  reply.body = raw.substr(split + 4);
  // "HTTP/1.1 " is nine characters long, so "HTTP/1.1 200 OK" has its status at offset 9.
  reply.status = std::stoi(raw.substr(9, 3));
  return reply;
}

PromtoolResult promtool_check_metrics(const std::string& exposition) {
  TempDir dir;
  const std::string input = dir.file("metrics.txt");
  // The temporary stream is destroyed at the end of this statement, so the text is flushed before
  // the shell opens the file.
  std::ofstream(input) << exposition;
  auto env = clean_environment();
  // The path arrives as $0 and needs no escaping inside the script, and exec makes the exit code
  // promtool's own. No exit code at all is reported as -1.
  const auto result = run_process("/bin/sh", {"-c", "exec promtool check metrics < \"$0\"", input}, env,
                                   std::chrono::seconds(30));
  return {result.exit_code.value_or(-1), result.out + result.err};
}

std::optional<double> sample_value(const std::string& exposition, const std::string& series) {
  std::istringstream lines(exposition);
  std::string line;
  while (std::getline(lines, line)) {
    // The space must follow directly, so "a_total" matches "a_total 3" but not "a_total_x 3" or
    // "a_total{...} 3". The size test keeps the index in range.
    if (line.size() > series.size() && line.starts_with(series) && line[series.size()] == ' ') {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  return std::nullopt;
}

}  // namespace zantvelk::test
