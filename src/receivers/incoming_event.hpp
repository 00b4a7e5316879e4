#pragma once
// IncomingEvent: one like, follow or gift of a viewer as a receiver hands it to the service. Each
// receiver reads its own wire form at its edge (the relay's JSON in relay_event, TikTok's
// messages in direct_event) into this one typed value; the service's decision reads nothing else.
//
// The members are what the decision needs, already resolved from the alternatives a message may
// carry (a handle or a numeric id, a name or only an id, ...). The service still adds what
// depends on how the event arrived: the "simulation:" prefix of a dashboard simulation, the
// receipt identity and the streak key built from these members, and strict mode's refusal of an
// event that is not `well_formed`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.hpp"

namespace fragtide::receivers {

enum class EventKind { like, follow, gift };

// "like", "follow", "gift".
std::string_view event_kind_name(EventKind kind);
// The kind of a name; nothing for any other name (chat, share, ...).
std::optional<EventKind> event_kind(std::string_view name);

struct IncomingEvent {
  EventKind kind = EventKind::like;

  // The message carries what every received event must: a like count of 1 to 100000; for a gift
  // a gift type, a count of 1 to 10000 and, for a streakable gift, an end flag of 0 or 1 unless
  // the streak is fully keyed. The service refuses a received event that is not ("invalid
  // payload"); a simulation is taken as it is.
  bool well_formed = false;
  // The message's own id; nothing when it has none (or a blank one).
  std::optional<std::string> message_id;

  // The viewer: handle, else numeric user id, else display id; at most 120 characters, empty
  // when the message names nobody.
  std::string viewer;
  // The viewer's numeric user id, at most 120 characters; empty when not given. A follow is also
  // known by it.
  std::string user_id;
  // The name a gift notice shows for its sender: nickname, else handle; empty when neither.
  std::string sender_name;

  // Like: the likes this message carries (never a room total), 0 to 100000.
  std::int64_t like_count = 0;

  // Gift. The name and the catalog id as the message gave them (not trimmed); either may be
  // empty.
  std::string gift_name;
  std::string gift_id;
  std::int64_t gift_type = 0;   // 1: streakable, its messages report a running total
  std::int64_t gift_count = 1;  // gifts in the message, or the streak's running total; 1 to 10000
  bool repeat_end = false;      // the message closes its streak
  std::string group_id;         // the streak's group; empty when none
  // A streak step's receipt identity keeps the message's own spelling of the gift id (cut to 24
  // characters) and of its running total (0 to 10000). For any well-formed event they are the
  // gift id and the count above; a simulation may spell them otherwise.
  std::string receipt_gift_id;
  std::int64_t receipt_repeat_count = 0;

  // Whether the receiver already looked the gift up in the catalog (the direct receiver does, to
  // complete the gift), and what it found; when it did not, the service looks it up for the
  // gift's notice. Either way a gift is looked up once.
  bool catalog_looked_up = false;
  std::optional<Json> catalog_entry;

  bool operator==(const IncomingEvent&) const = default;
};

}  // namespace fragtide::receivers
