/*
 * Feeds a table of error codes to classify_accept_error and compares each result with the expected
 * AcceptFailure. The table covers raw errno values, asio's own error constants and an error from a
 * foreign category, so both the number and the category of an error_code are exercised.
 */
#include "server/runtime/accept_loop.hpp"

#include <cerrno>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

namespace zantvelk {
namespace {

TEST(AcceptLoopTest, AcceptErrorsEndTheServerOnlyWhenTheListenerIsBroken) {
  // Wraps a raw errno in the system category, the form in which the operating system's failures
  // reach asio on POSIX. An error_code compares equal only when value and category both match, so
  // a bare number would not be enough.
  const auto sys = [](int e) { return error_code(e, boost::system::system_category()); };
  struct Case {
    const char* name;
    error_code ec;
    AcceptFailure expected;
  } cases[] = {
      // The listener itself is unusable.
      {"EBADF", sys(EBADF), AcceptFailure::Fatal},
      {"ENOTSOCK", sys(ENOTSOCK), AcceptFailure::Fatal},
      {"EINVAL", sys(EINVAL), AcceptFailure::Fatal},
      {"EFAULT", sys(EFAULT), AcceptFailure::Fatal},
      // Out of descriptors or memory: a short pause, then on.
      {"EMFILE", sys(EMFILE), AcceptFailure::Pause},
      {"ENFILE", sys(ENFILE), AcceptFailure::Pause},
      {"ENOBUFS", sys(ENOBUFS), AcceptFailure::Pause},
      {"ENOMEM", sys(ENOMEM), AcceptFailure::Pause},
      // One connection's trouble, or network errors accept(2) reports for it.
      {"ECONNABORTED", sys(ECONNABORTED), AcceptFailure::Skip},
      {"EPERM", sys(EPERM), AcceptFailure::Skip},
      {"EINTR", sys(EINTR), AcceptFailure::Skip},
      {"EAGAIN", sys(EAGAIN), AcceptFailure::Skip},
      {"ENETDOWN", sys(ENETDOWN), AcceptFailure::Skip},
      {"EPROTO", sys(EPROTO), AcceptFailure::Skip},
      {"ENOPROTOOPT", sys(ENOPROTOOPT), AcceptFailure::Skip},
      {"EHOSTDOWN", sys(EHOSTDOWN), AcceptFailure::Skip},
      {"ENONET", sys(ENONET), AcceptFailure::Skip},
      {"EHOSTUNREACH", sys(EHOSTUNREACH), AcceptFailure::Skip},
      {"EOPNOTSUPP", sys(EOPNOTSUPP), AcceptFailure::Skip},
      {"ENETUNREACH", sys(ENETUNREACH), AcceptFailure::Skip},
      {"asio's connection_aborted", boost::asio::error::connection_aborted, AcceptFailure::Skip},
      // Unforeseen errors neither end the server nor spin the loop.
      {"ETIMEDOUT", sys(ETIMEDOUT), AcceptFailure::Pause},
      {"another category", boost::asio::error::eof, AcceptFailure::Pause},
  };
  // Failures are recorded with EXPECT and tagged with the row's name, so one wrong row is
  // identified and the remaining rows still run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_accept_error(c.ec), c.expected);
  }
}

}  // namespace
}  // namespace zantvelk
