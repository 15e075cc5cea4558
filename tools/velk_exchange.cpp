#include "tools/velk_exchange.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "server/net/endpoint_text.hpp"
#include "server/net/framing.hpp"

namespace zantvelk::velk {

// Type values start at 1 while the array starts at 0, so value 8 gives NAMES[7], "ServerError".
// The order must follow the enum's values; 0 and anything above 19 give the fallback name.
std::string_view packet_name(PacketType type) {
  static constexpr std::array<std::string_view, 19> NAMES{
      "Register",        "RegisterAck",     "ConnectRequest",       "RelayInvite",   "TokenNotice",
      "RelayJoin",       "RelayReady",      "ServerError",          "KeepAlive",     "ConnectAccepted",
      "IncomingConnection", "CandidateReport", "PeerCandidates",    "FallbackRelayRequest",
      "PresenceQuery",   "PresenceReply",   "WakeRequest",          "WakeForward",   "WakeResult"};
  auto i = static_cast<std::size_t>(type);
  return i >= 1 && i <= NAMES.size() ? NAMES[i - 1] : std::string_view("unknown message");
}

namespace {

std::array<std::uint8_t, 32> draw_tag_key() {
  std::array<std::uint8_t, 32> key{};
  std::size_t filled = 0;
  while (filled < key.size()) {
    // Blocks only until the kernel's pool is first initialised, early at boot.
    const ssize_t n = ::getrandom(key.data() + filled, key.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      std::abort();  // no secure random source: a guessable key would make the tag a token's hash
    }
  }
  return key;
}

}  // namespace

std::string token_tag(const SessionToken& token) {
  static const std::array<std::uint8_t, 32> KEY = draw_tag_key();
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_len = 0;
  if (!HMAC(EVP_sha256(), KEY.data(), static_cast<int>(KEY.size()), token.data(), token.size(), mac.data(),
            &mac_len)) {
    return "unknown";
  }
  std::string out;
  for (std::size_t i = 0; i < 4; ++i) {
    out.push_back(DIGITS[mac[i] >> 4]);
    out.push_back(DIGITS[mac[i] & 15]);
  }
  return out;
}

// A newline becomes \x0a and a backslash \x5c, which keeps real escapes distinct from text that
// merely looks like one. Bytes from 0x80 up pass unchanged, so UTF-8 survives; with a signed char
// they would compare as below 0x20.
std::string printable(std::string_view text) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || c == '\\') {
      out += "\\x";
      out.push_back(DIGITS[c >> 4]);
      out.push_back(DIGITS[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

asio::awaitable<Result<Packet, Failure>> read_answer(ClientStream& stream, FrameReader& reader,
                                                     std::chrono::milliseconds limit, std::string_view awaited) {
  auto outcome = co_await read_packet(stream, reader, limit);
  if (std::holds_alternative<TimedOut>(outcome)) {
    co_return Failure{ExitCode::TimedOut, "timed out waiting for " + std::string(awaited) + " from server"};
  }
  if (auto* err = std::get_if<PacketError>(&outcome)) {
    if (err->kind == PacketError::Kind::Io) {
      // The hint appears only for a plain connection that ended with "early eof"; other I/O errors
      // show their own text.
      std::string hint = stream.is_tls() ? "" : " (a TLS server? try --tls)";
      co_return Failure{ExitCode::Failure, "server closed the connection while awaiting " + std::string(awaited) +
                                               (err->text == "early eof" ? hint : ": " + err->text)};
    }
    co_return Failure{ExitCode::Failure, "malformed message from server while awaiting " + std::string(awaited)};
  }
  auto& packet = std::get<Packet>(outcome);
  if (auto* refusal = std::get_if<msg::ServerError>(&packet)) {
    // The exit code is looked up from the raw text, since escaping could spoil the exact match;
    // only the displayed copy is escaped.
    co_return Failure{exit_code_for_refusal(refusal->text), "server refused: " + printable(refusal->text)};
  }
  co_return std::move(packet);
}

asio::awaitable<Result<void, Failure>> send(ClientStream& stream, const Packet& packet) {
  auto written = co_await write_packet(stream, packet);
  if (!written) {
    std::string why = written.error().kind == PacketError::Kind::TooLarge ? "text too long" : written.error().text;
    co_return Failure{ExitCode::Failure,
                      "cannot send " + std::string(packet_name(packet_type(packet))) + " to server: " + why};
  }
  co_return Result<void, Failure>{};
}

std::string local_candidate(ClientStream& stream) {
  const auto local = stream.local_endpoint();
  if (!local) return {};
  return endpoint_text(*local);
}

}  // namespace zantvelk::velk
