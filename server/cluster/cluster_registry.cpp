#include "server/cluster/cluster_registry.hpp"

#include <charconv>
#include <string_view>

namespace zantvelk::cluster {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// Accepts only the lowercase digits that encode_record writes; -1 makes decode_record reject the
// whole entry.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The whole text must be one number that fits T: empty text, "12x" and an overflowing value all
// fail.
template <class T>
bool parse_number(std::string_view text, T& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && ptr == text.data() + text.size();
}

std::string key_of(VelkId id) { return std::to_string(id); }

}  // namespace

// "<node or -> <session> <key in hex> <timestamp>": short, and readable with
// the NATS command-line tools when an operator looks at the bucket.
Bytes encode_record(const RegistryRecord& r) {
  // An offline record needs the "-" because decode_record rejects an empty first field. A node
  // name must contain no space, or the entry would no longer split into four fields.
  std::string text = r.node.empty() ? "-" : r.node;
  text += ' ';
  text += std::to_string(r.session);
  text += ' ';
  for (auto b : r.public_key) {
    // High half first: the byte 0xa7 becomes "a7".
    text.push_back(HEX[b >> 4]);
    text.push_back(HEX[b & 15]);
  }
  text += ' ';
  text += std::to_string(r.timestamp);
  return Bytes(text.begin(), text.end());
}

std::optional<RegistryRecord> decode_record(std::span<const std::uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string_view parts[4];
  for (int i = 0; i < 4; ++i) {
    auto space = text.find(' ');
    // The first three fields must be followed by a space and the fourth must not, so exactly three
    // spaces pass: "a b c" fails at i = 2 and a fifth field fails at i = 3.
    if ((i < 3) != (space != std::string_view::npos)) return std::nullopt;
    parts[i] = text.substr(0, space);
    text = i < 3 ? text.substr(space + 1) : std::string_view{};
  }
  RegistryRecord r;
  if (parts[0].empty()) return std::nullopt;
  if (parts[0] != "-") r.node = std::string(parts[0]);
  if (!parse_number(parts[1], r.session) || !parse_number(parts[3], r.timestamp)) return std::nullopt;
  if (parts[2].size() != 64) return std::nullopt;
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = hex_value(parts[2][2 * i]);
    int lo = hex_value(parts[2][2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Reverses the encoding: "a7" gives 10 << 4 | 7 = 167.
    r.public_key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return r;
}

// The same key may replace its own live session, given a newer timestamp. A holder that is no
// longer alive causes no conflict, but its timestamp still counts: with 100 held, a claim at 100
// is a Replay and one at 101 passes.
std::optional<ClaimRefusal> ClusterRegistry::judge(VelkId id, const std::optional<RegistryRead>& current,
                                                   const RegistryRecord& record) const {
  if (!current) return std::nullopt;
  const RegistryRecord& held = current->record;
  // Another key that is online wins over any timestamp: that is the answer a
  // racing registration of another key must get.
  if (!held.node.empty() && held.public_key != record.public_key && alive_(id, held)) {
    return ClaimRefusal::Conflict;
  }
  // Offline entries keep their timestamp for exactly this check.
  if (record.timestamp <= held.timestamp) return ClaimRefusal::Replay;
  return std::nullopt;
}

// Keeps three cases apart: an error, no entry at all (an empty optional, so a claim creates), and
// an entry with its revision (so a claim updates).
Result<std::optional<RegistryRead>, KvError> ClusterRegistry::read_of(const Result<KvEntry, KvError>& entry) {
  if (!entry) {
    if (entry.error() == KvError::NotFound) return std::optional<RegistryRead>{};
    return entry.error();
  }
  // A deleted entry, or one that does not decode (not written by this server),
  // holds nothing; a write takes it at its revision.
  auto record = entry->deleted ? std::nullopt : decode_record(entry->value);
  // The blank record has no node and timestamp 0, so judge finds no conflict and refuses only a
  // timestamp of 0.
  if (!record) return std::optional<RegistryRead>{RegistryRead{RegistryRecord{}, entry->revision}};
  return std::optional<RegistryRead>{RegistryRead{std::move(*record), entry->revision}};
}

asio::awaitable<Result<std::optional<RegistryRead>, KvError>> ClusterRegistry::read(KvBucket& bucket,
                                                                                    VelkId id) const {
  const std::string key = key_of(id);
  auto entry = co_await bucket.get(key);
  co_return read_of(entry);
}

asio::awaitable<Result<std::uint64_t, ClaimRefusal>> ClusterRegistry::claim(KvBucket& bucket, VelkId id,
                                                                            const RegistryRecord& record) const {
  // Never judged: with believed false, claim_from reads the entry before it looks at this.
  const std::optional<RegistryRead> unread;
  co_return co_await claim_from(bucket, id, record, unread, false);
}

asio::awaitable<Result<std::uint64_t, ClaimRefusal>> ClusterRegistry::claim_believing(
    KvBucket& bucket, VelkId id, const RegistryRecord& record, const std::optional<RegistryRead>& believed) const {
  co_return co_await claim_from(bucket, id, record, believed, true);
}

asio::awaitable<Result<std::uint64_t, ClaimRefusal>> ClusterRegistry::claim_from(KvBucket& bucket, VelkId id,
                                                                                 const RegistryRecord& record,
                                                                                 const std::optional<RegistryRead>& first,
                                                                                 bool believed) const {
  std::optional<RegistryRead> current = first;
  const Bytes value = encode_record(record);
  const std::string key = key_of(id);
  for (int round = 0; round < CLAIM_ROUNDS; ++round) {
    if (!believed) {
      auto read_now = co_await read(bucket, id);
      if (!read_now) co_return ClaimRefusal::Unavailable;
      current = std::move(*read_now);
    }
    // Our own write, stored although its answer was lost (a time-out, a new
    // leader): it holds.
    if (current && current->record == record) co_return current->revision;
    if (auto refused = judge(id, current, record)) {
      // A refusal is only ever given on what the bucket holds now.
      if (!believed) co_return *refused;
      believed = false;
      continue;
    }
    auto written = current ? co_await bucket.update(key, value, current->revision)
                           : co_await bucket.create(key, value);
    if (written) co_return *written;
    if (written.error() == KvError::Unavailable) co_return ClaimRefusal::Unavailable;
    // The entry is not what was believed, or another registration of this ID
    // got in first: judge what is there.
    believed = false;
  }
  co_return ClaimRefusal::Unavailable;
}

asio::awaitable<Result<std::optional<std::uint64_t>, KvError>> ClusterRegistry::release(
    KvBucket& bucket, VelkId id, std::uint64_t revision, const RegistryRecord& written) const {
  // Key and timestamp are carried over from what was written, so judge can still refuse a replay
  // after the session ends.
  RegistryRecord offline = written;
  offline.node.clear();
  offline.session = 0;
  const Bytes value = encode_record(offline);
  const std::string key = key_of(id);
  auto done = co_await bucket.update(key, value, revision);
  if (done) co_return std::optional<std::uint64_t>{*done};
  if (done.error() == KvError::Unavailable) co_return KvError::Unavailable;
  // A later registration (here or elsewhere) has moved the revision on: it keeps the ID.
  co_return std::optional<std::uint64_t>{};
}

// The callback is asked only about records that name a node, so missing, offline and undecodable
// entries count as not live without it.
bool ClusterRegistry::names_live_session(VelkId id, const std::optional<RegistryRead>& current) const {
  return current && !current->record.node.empty() && alive_(id, current->record);
}

asio::awaitable<Result<std::optional<RegistryRecord>, KvError>> ClusterRegistry::online(KvBucket& bucket,
                                                                                       VelkId id) const {
  auto current = co_await read(bucket, id);
  if (!current) co_return current.error();
  if (!names_live_session(id, *current)) co_return std::optional<RegistryRecord>{};
  // names_live_session was true, so the inner optional holds an entry here.
  co_return std::optional<RegistryRecord>{std::move((*current)->record)};
}

asio::awaitable<std::vector<bool>> ClusterRegistry::online_all(KvBucket& bucket, const std::vector<VelkId>& ids) const {
  std::vector<std::string> keys;
  keys.reserve(ids.size());
  for (auto id : ids) keys.push_back(key_of(id));
  auto entries = co_await bucket.get_all(keys);
  std::vector<bool> out;
  out.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Results are matched to IDs by position, so entries must come back in the order of keys, one
    // for each; a repeated ID gets its own answer.
    auto current = read_of(entries[i]);
    // The test of current comes first so that a failed read yields false and is not dereferenced.
    out.push_back(current && names_live_session(ids[i], *current));
  }
  co_return out;
}

}  // namespace zantvelk::cluster
