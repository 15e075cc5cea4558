#include "server/cluster/cluster_registry.hpp"

#include <charconv>
#include <string_view>

namespace zantvelk::cluster {

namespace {

constexpr char HEX[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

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
  std::string text = r.node.empty() ? "-" : r.node;
  text += ' ';
  text += std::to_string(r.session);
  text += ' ';
  for (auto b : r.public_key) {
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
    r.public_key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return r;
}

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

Result<std::optional<RegistryRead>, KvError> ClusterRegistry::read(KvBucket& bucket, VelkId id) const {
  auto entry = bucket.get(key_of(id));
  if (!entry) {
    if (entry.error() == KvError::NotFound) return std::optional<RegistryRead>{};
    return entry.error();
  }
  auto record = decode_record(entry->value);
  // An entry that does not decode was not written by this server; it holds nothing.
  if (!record) return std::optional<RegistryRead>{RegistryRead{RegistryRecord{}, entry->revision}};
  return std::optional<RegistryRead>{RegistryRead{std::move(*record), entry->revision}};
}

Result<std::uint64_t, ClaimRefusal> ClusterRegistry::claim(KvBucket& bucket, VelkId id,
                                                           const RegistryRecord& record) const {
  const Bytes value = encode_record(record);
  const std::string key = key_of(id);
  for (int round = 0; round < CLAIM_ROUNDS; ++round) {
    auto current = read(bucket, id);
    if (!current) return ClaimRefusal::Unavailable;
    if (auto refused = judge(id, *current, record)) return *refused;
    auto written = *current ? bucket.update(key, value, (*current)->revision) : bucket.create(key, value);
    if (written) return *written;
    if (written.error() == KvError::Unavailable) return ClaimRefusal::Unavailable;
    // Another registration of this ID got in first: judge what it wrote.
  }
  return ClaimRefusal::Unavailable;
}

bool ClusterRegistry::release(KvBucket& bucket, VelkId id, std::uint64_t revision,
                              const RegistryRecord& written) const {
  RegistryRecord offline = written;
  offline.node.clear();
  offline.session = 0;
  const Bytes value = encode_record(offline);
  // A later registration (here or elsewhere) has moved the revision on: it keeps the ID.
  auto done = bucket.update(key_of(id), value, revision);
  return done || done.error() != KvError::Unavailable;
}

Result<std::optional<RegistryRecord>, KvError> ClusterRegistry::online(KvBucket& bucket, VelkId id) const {
  auto current = read(bucket, id);
  if (!current) return current.error();
  if (!*current || (*current)->record.node.empty() || !alive_(id, (*current)->record)) {
    return std::optional<RegistryRecord>{};
  }
  return std::optional<RegistryRecord>{std::move((*current)->record)};
}

}  // namespace zantvelk::cluster
