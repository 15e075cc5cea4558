#pragma once
// What the roads need of the registry and of the other Velks, wherever those
// are registered: claim and release an ID, find a Velk's queue, ask who is
// online, begin a brokering and carry its answer, and pair the two connections
// of a relay. A single server answers from its own state (LocalDirectory); a
// node of a cluster asks the other nodes too (cluster/ClusterDirectory). The
// roads never know which one they talk to.
//
// The hand-overs themselves stay in ServerState: an answer or a joining
// connection always ends up with a session of this process.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "proto/packet.hpp"
#include "server/net/client_stream.hpp"
#include "server/roads/velk_route.hpp"
#include "server/state/hand_over.hpp"
#include "server/state/server_state.hpp"

namespace zantvelk {

// Why an ID may not be claimed: the refusal its Velk is sent.
enum class ClaimRefused {
  id_held_by_other_key,  // a live session holds the ID under another key
  timestamp_not_newer,   // the registration is a copy of one already accepted for the ID
  undecided,             // the registry could not decide in time: the Velk is told nothing
};

// A registered Velk's hold on its ID, given back at the end of its session.
struct IdHold {
  VelkId id = 0;
  std::uint64_t generation = 0;  // numbers this server's registrations (the log's gen=)
  std::uint64_t session = 0;     // the cluster's name for the claim; 0 on a single server
};

// Where the requester of a relay waits, as a RelayJoin finds it.
struct RequesterHere {
  HandOverSender<RelayJoiner> requester;
};
// On another node: `link` leads there, and that node has answered RelayReady.
struct RequesterElsewhere {
  ClientStream link;
};
// On another node, which refused the join with this text.
struct RefusedElsewhere {
  std::string text;
};
struct NoRequester {};
using RequesterFound = std::variant<NoRequester, RequesterHere, RequesterElsewhere, RefusedElsewhere>;

// While it lives, a joiner of the relay finds its requester, from this node or
// another one; destroyed, nobody does any more.
class JoinerWait {
 public:
  virtual ~JoinerWait() = default;
};

class VelkDirectory {
 public:
  virtual ~VelkDirectory() = default;

  // --- registration --------------------------------------------------------------
  // Claims `id` for the Velk that proved `key` at `timestamp`; from now on its
  // messages go into `queue`. The conflict and replay rules hold wherever the
  // ID's earlier sessions were.
  virtual boost::asio::awaitable<Result<IdHold, ClaimRefused>> claim(VelkId id, const PublicKey& key,
                                                                     std::uint64_t timestamp,
                                                                     OutboundSender queue) = 0;
  // The session of `hold` has ended: the ID is offline unless a newer
  // registration holds it.
  virtual void release(const IdHold& hold) = 0;

  // --- who is online -----------------------------------------------------------------
  // The queue of an online Velk, or nothing when it is offline.
  virtual boost::asio::awaitable<std::optional<VelkRoute>> route(VelkId id) = 0;
  // Those of `ids` online, in the given order, duplicates kept.
  virtual boost::asio::awaitable<std::vector<VelkId>> online_subset(const std::vector<VelkId>& ids) = 0;

  // --- brokering -----------------------------------------------------------------
  // The target's route, with `answer` stored under `token` and the token
  // granted for UDP at `now` (everywhere the token's datagrams may arrive);
  // nothing, and nothing stored, when the target is offline.
  virtual boost::asio::awaitable<std::optional<VelkRoute>> begin_brokering(VelkId target, const SessionToken& token,
                                                                          HandOverSender<CandidateTexts> answer,
                                                                          MonoClock::time_point now) = 0;
  // The brokering of `token` waits for no answer any more.
  virtual void end_brokering(const SessionToken& token) = 0;
  // A target's CandidateReport, for the brokering that waits for it here or on
  // another node; dropped when none does.
  virtual void hand_over_answer(const SessionToken& token, CandidateTexts texts) = 0;

  // --- relay pairing -------------------------------------------------------------
  // The requester of `token` waits for its joiner: the connection comes
  // through `joiner` while the result lives.
  virtual std::unique_ptr<JoinerWait> await_joiner(const SessionToken& token, HandOverSender<RelayJoiner> joiner) = 0;
  // Finds the requester a RelayJoin names. A link to another node is opened
  // on `executor` (the joiner's).
  virtual boost::asio::awaitable<RequesterFound> find_requester(const msg::RelayJoin& join,
                                                                boost::asio::any_io_executor executor) = 0;
};

}  // namespace zantvelk
