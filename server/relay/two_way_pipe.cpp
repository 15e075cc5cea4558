/*
 * Gives PipeError values their own Boost error category, so a zero-byte write travels as an
 * ordinary error_code beside socket errors.
 */
#include "server/relay/two_way_pipe.hpp"

#include <string>

namespace zantvelk {

namespace {

class PipeErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "zantvelk.pipe"; }
  std::string message(int value) const override {
    switch (static_cast<PipeError>(value)) {
      case PipeError::write_zero:
        return "write zero byte into writer";
    }
    return "unknown pipe error";
  }
};

}  // namespace

const boost::system::error_category& pipe_error_category() {
  // One shared static instance, because categories without an id compare by address; separate
  // copies would make equal codes differ.
  static const PipeErrorCategory category;
  return category;
}

}  // namespace zantvelk
