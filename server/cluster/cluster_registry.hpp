#pragma once
// The registry of online Velks as the whole cluster sees it: one key-value
// entry per Velk ID (the key is the ID in decimal) in a JetStream bucket that
// keeps only the latest revision of each key.
//
// The entry names the node that holds the Velk's registered session and which
// of that node's sessions it is, the identity key that proved the ID, and the
// timestamp of the registration. When the session ends the entry is not
// deleted but marked offline, keeping its key and timestamp: the replay rule
// needs the newest timestamp accepted for the ID even after the Velk left.
//
// Every change is a compare-and-set on the entry's revision (create when there
// is none), so two nodes that race for one ID cannot both win: the loser sees
// the winner's revision, reads again and judges the new entry.
//
// The calls that touch the bucket are coroutines on a worker; each bucket call
// is one request, and nothing blocks while it is on its way.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proto/packet.hpp"
#include "server/cluster/nats_link.hpp"

namespace zantvelk::cluster {

struct RegistryRecord {
  std::string node;          // empty: offline
  std::uint64_t session = 0; // which registration of that node
  PublicKey public_key{};
  std::uint64_t timestamp = 0;  // of the newest accepted registration for the ID
  bool operator==(const RegistryRecord&) const = default;
};

Bytes encode_record(const RegistryRecord& record);
std::optional<RegistryRecord> decode_record(std::span<const std::uint8_t> bytes);

struct RegistryRead {
  RegistryRecord record;
  std::uint64_t revision = 0;
};

enum class ClaimRefusal {
  Conflict,     // a live session holds the ID under another key
  Replay,       // the timestamp is not newer than the last one accepted for the ID
  Unavailable,  // the bucket could not be reached (a claim: not within its wait)
};

// Whether the session an online record names is still alive.
using HolderAlive = std::function<bool(VelkId id, const RegistryRecord& record)>;

class ClusterRegistry {
 public:
  // At most this many compare-and-set rounds per claim; each lost round means
  // another registration of the ID landed meanwhile, so this is only reached
  // under a storm of registrations for one ID.
  static constexpr int CLAIM_ROUNDS = 16;

  explicit ClusterRegistry(HolderAlive alive) : alive_(std::move(alive)) {}

  // The conflict and replay rules against the entry read (or none), without
  // writing: nothing, or why `record` may not be written.
  std::optional<ClaimRefusal> judge(VelkId id, const std::optional<RegistryRead>& current,
                                    const RegistryRecord& record) const;

  // Writes `record` for `id` if the rules allow it; the revision written.
  asio::awaitable<Result<std::uint64_t, ClaimRefusal>> claim(KvBucket& bucket, VelkId id,
                                                            const RegistryRecord& record) const;

  // The same, acting first on what the caller believes the entry holds
  // (nothing, or what it wrote there itself last) instead of reading it: the
  // compare-and-set checks the belief, and only a belief the bucket denies, or
  // one that would refuse, costs a read. A new ID, or one whose entry this
  // node wrote last, is claimed with a single write.
  asio::awaitable<Result<std::uint64_t, ClaimRefusal>> claim_believing(KvBucket& bucket, VelkId id,
                                                                      const RegistryRecord& record,
                                                                      const std::optional<RegistryRead>& believed) const;

  // Marks the entry offline if it is still the one written at `revision`: the
  // revision of the offline entry, or nothing when a later registration holds
  // the ID. An error only when the bucket could not be reached.
  asio::awaitable<Result<std::optional<std::uint64_t>, KvError>> release(KvBucket& bucket, VelkId id,
                                                                        std::uint64_t revision,
                                                                        const RegistryRecord& written) const;

  // The entry for `id` if it names a live session.
  asio::awaitable<Result<std::optional<RegistryRecord>, KvError>> online(KvBucket& bucket, VelkId id) const;

  // For each of `ids` (asked all at once): whether it names a live session.
  // An ID the bucket could not answer for counts as not online.
  asio::awaitable<std::vector<bool>> online_all(KvBucket& bucket, const std::vector<VelkId>& ids) const;

  // The entry as it is (online or not), or nothing when the ID holds nothing.
  asio::awaitable<Result<std::optional<RegistryRead>, KvError>> read(KvBucket& bucket, VelkId id) const;

  // What a read of the bucket says about an ID.
  static Result<std::optional<RegistryRead>, KvError> read_of(const Result<KvEntry, KvError>& entry);

 private:
  asio::awaitable<Result<std::uint64_t, ClaimRefusal>> claim_from(KvBucket& bucket, VelkId id,
                                                                 const RegistryRecord& record,
                                                                 const std::optional<RegistryRead>& first,
                                                                 bool believed) const;
  bool names_live_session(VelkId id, const std::optional<RegistryRead>& current) const;
 private:
  HolderAlive alive_;
};

}  // namespace zantvelk::cluster
