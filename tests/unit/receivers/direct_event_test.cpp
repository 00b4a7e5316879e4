// TikTok LIVE messages read into IncomingEvents: the viewer and counts of each kind, a gift
// completed from the catalog with one lookup, and every message read exactly as the relay reads
// the same message.
#include "receivers/direct_event.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "fakes/relay_form.hpp"
#include "receivers/relay_event.hpp"

namespace fragtide::receivers {
namespace {

// A catalog with one row (or none) for every gift id; counts its lookups.
struct OneRowCatalog : EventSink {
  std::optional<Json> row;
  int lookups = 0;
  std::optional<Selection> selection() override { return std::nullopt; }
  std::vector<ApplyOutcome> apply(const Selection&, std::span<const IncomingEvent>) override { return {}; }
  std::optional<Json> find_gift(const std::string&) override {
    ++lookups;
    return row;
  }
};

LiveEvent viewer_event() {
  LiveEvent e;
  e.msg_id = 7001;
  e.user = {42, "Alice", "alice"};
  return e;
}

TEST(DirectEvent, LikeAndFollowCarryTheViewerAndThisMessagesCount) {
  OneRowCatalog catalog;
  LiveEvent like = viewer_event();
  like.count = 3;
  like.total = 123456;  // the room's running total is never used
  const IncomingEvent l = direct_event(EventKind::like, like, "100", catalog);
  EXPECT_EQ(l.kind, EventKind::like);
  EXPECT_EQ(l.message_id, "7001");
  EXPECT_EQ(l.viewer, "alice");
  EXPECT_EQ(l.user_id, "42");
  EXPECT_EQ(l.sender_name, "Alice");
  EXPECT_EQ(l.like_count, 3);
  EXPECT_TRUE(l.well_formed);

  like.count = 0;
  EXPECT_FALSE(direct_event(EventKind::like, like, "100", catalog).well_formed);

  // No handle: the numeric id names the viewer. No message id, no user at all: nothing.
  LiveEvent follow;
  follow.user.id = 42;
  const IncomingEvent f = direct_event(EventKind::follow, follow, "", catalog);
  EXPECT_EQ(f.viewer, "42");
  EXPECT_EQ(f.sender_name, "");
  EXPECT_FALSE(f.message_id);
  EXPECT_TRUE(f.well_formed);
  EXPECT_EQ(direct_event(EventKind::follow, LiveEvent{}, "", catalog).viewer, "");
  EXPECT_EQ(catalog.lookups, 0);
}

TEST(DirectEvent, AGiftFallsBackToTheEmbeddedGiftAndTheCatalogLookedUpOnce) {
  OneRowCatalog catalog;
  catalog.row = Json{{"id", "5655"}, {"name", "Rose"}, {"type", 1}};

  LiveEvent streak = viewer_event();
  streak.gift_id = 5655;
  streak.repeat_count = 3;
  streak.group_id = 7;
  streak.to_user = LiveUser{55, "", ""};
  const IncomingEvent s = direct_event(EventKind::gift, streak, "100", catalog);
  EXPECT_EQ(s.gift_id, "5655");
  EXPECT_EQ(s.gift_name, "Rose");  // from the catalog
  EXPECT_EQ(s.gift_type, 1);
  EXPECT_EQ(s.gift_count, 3);
  EXPECT_FALSE(s.repeat_end);
  EXPECT_EQ(s.group_id, "100:55:7");
  EXPECT_TRUE(s.well_formed);
  EXPECT_TRUE(s.catalog_looked_up);
  EXPECT_EQ(s.catalog_entry, catalog.row);  // handed on for the gift's notice
  EXPECT_EQ(catalog.lookups, 1);

  LiveEvent batch = viewer_event();
  batch.gift = LiveGift{6064, "GG", 2};  // the id only on the embedded gift; no streak group
  batch.repeat_count = 1;
  batch.repeat_end = 1;
  const IncomingEvent b = direct_event(EventKind::gift, batch, "100", catalog);
  EXPECT_EQ(b.gift_id, "6064");
  EXPECT_EQ(b.gift_name, "GG");
  EXPECT_EQ(b.gift_type, 2);
  EXPECT_TRUE(b.repeat_end);
  EXPECT_EQ(b.group_id, "");
  EXPECT_EQ(catalog.lookups, 2);  // looked up even when the message names the gift

  catalog.row.reset();
  LiveEvent unknown = viewer_event();
  unknown.gift_id = 999;
  unknown.repeat_count = 1;
  unknown.group_id = 3;  // no recipient: 0
  const IncomingEvent u = direct_event(EventKind::gift, unknown, "100", catalog);
  EXPECT_EQ(u.gift_name, "");
  EXPECT_FALSE(u.well_formed);  // a type neither the message nor the catalog knows
  EXPECT_EQ(u.group_id, "100:0:3");
  EXPECT_TRUE(u.catalog_looked_up);
  EXPECT_FALSE(u.catalog_entry);

  const IncomingEvent n = direct_event(EventKind::gift, LiveEvent{}, "100", catalog);
  EXPECT_EQ(n.gift_id, "");
  EXPECT_FALSE(n.catalog_looked_up);  // no id, nothing to look up
  EXPECT_EQ(catalog.lookups, 3);
}

// The relay carries the same TikTok messages: whatever a message holds, the direct receiver must
// read it exactly as the relay reads its form of it, or one gift would count differently by the
// way it came in.
TEST(DirectEvent, EveryMessageReadsAsTheRelayReadsTheSameMessage) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::vector<std::int64_t> ids{0, 0, 1, -1, 42, 5655, kMax, kMin};
  const std::vector<std::int64_t> counts{0, 1, 1, 3, -1, 10000, 10001, 100000, 100001, kMax, kMin};
  const std::vector<std::int64_t> types{0, 1, 1, 2, -1, 1000000};
  const std::vector<std::int64_t> ends{0, 1, 2, -1};
  const std::vector<std::string> names{"", "Rose", " Rose ", "  ", "ローズ"};
  const std::vector<std::string> handles{"", "alice", " ", std::string(130, 'h'), std::string(40, 'x') + "ハンドル"};
  const std::vector<std::optional<Json>> rows{
      std::nullopt,
      Json{{"name", "Rose"}, {"type", 1}},
      Json{{"name", " Lion "}, {"type", 2}},
      Json{{"type", "1"}},
      Json{{"type", "01"}},
      Json{{"type", nullptr}},
      Json{{"type", true}},
      Json{{"type", 1.0}},
      Json{{"type", -1}},
      Json{{"name", 5}},
      Json::array({1}),
  };
  std::mt19937_64 random(20260101);
  auto pick = [&](const auto& values) { return values[random() % values.size()]; };
  for (int round = 0; round < 20000; ++round) {
    const EventKind kind = pick(std::vector<EventKind>{EventKind::like, EventKind::follow, EventKind::gift});
    LiveEvent m;
    m.msg_id = pick(ids);
    m.user = {pick(ids), pick(names), pick(handles)};
    m.count = pick(counts);
    m.total = pick(counts);
    m.gift_id = pick(ids);
    m.repeat_count = pick(counts);
    m.repeat_end = pick(ends);
    m.group_id = pick(ids);
    if (random() % 2) m.to_user = LiveUser{pick(ids), "", ""};
    if (random() % 2) m.gift = LiveGift{pick(ids), pick(names), pick(types)};
    const std::string room = random() % 4 ? "7123" : "";
    OneRowCatalog catalog;
    catalog.row = pick(rows);

    IncomingEvent direct = direct_event(kind, m, room, catalog);
    const Json data = fakes::relay_form(kind, m, room, direct.catalog_entry);
    const auto relayed = read_relay_event(event_kind_name(kind), data);
    ASSERT_TRUE(relayed);
    direct.catalog_looked_up = false;  // the relay leaves the lookup to the service
    direct.catalog_entry.reset();
    ASSERT_EQ(direct, *relayed) << "round " << round << ": " << data.dump();
  }
}

}  // namespace
}  // namespace fragtide::receivers
