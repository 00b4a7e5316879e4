/*
 * Drives the receiving side of a running service through a fake relay, the HTTP routes and direct
 * calls to apply_received, and checks what reaches the score, the event log and the connection
 * snapshot. In the relay tests, frames travel over the socket the service opened and are applied
 * to the store, and the outcome is read back by polling. The fencing tests bypass the socket and
 * pass in a selection read earlier, so they control when it goes stale. A creator must be signed
 * in before events can count, and where there are two, the first one registered holds the
 * receiver.
 */
#include "service_fixture.hpp"

#include "common/json.hpp"
#include "db/database.hpp"
#include "fakes/fake_relay.hpp"
#include "receivers/relay_event.hpp"
#include "service/events.hpp"

namespace fragtide::testing {
namespace {

using namespace std::chrono_literals;

std::string frame(const std::string& event, const Json& data) {
  return dump(Json{{"event", event}, {"data", data}});
}

// The event of a relay frame.
receivers::IncomingEvent relayed(const std::string& kind, const Json& data) {
  // The result is dereferenced unchecked, so kind must be one the reader recognises. A gift
  // without any identity still yields an event here; it is refused later, when it is applied.
  return *receivers::read_relay_event(kind, data);
}

// relay_ is a member, so it exists before SetUp calls configure and outlives the service, which
// TearDown stops before members are destroyed. That order lets configure hand out its url.
class ReceiverControl : public ServiceFixture {
 protected:
  void configure(service::ServiceOptions& options) override {
    options.tikfinity.url = relay_.url();
    options.tikfinity.retry_base = 0.05;
    options.tikfinity.retry_max = 0.2;
  }
  Json connection(TestClient& c) { return c.get("/api/connection").json(); }
  // One received event through the gate, as a batch of one; its result.
  Json apply_one(const receivers::Selection& selection, const std::string& kind, const Json& data,
                 const std::string& provider) {
    const receivers::IncomingEvent event = relayed(kind, data);
    // The span views the local event without copying it, so event has to stay alive for the whole
    // call.
    const auto outcomes = service_->receivers().apply_received(selection, std::span(&event, 1), provider);
    // These expectations do not stop the helper. With an empty result, at(0) throws and fails the
    // test instead of reading past the end.
    EXPECT_EQ(outcomes.size(), 1u);
    EXPECT_FALSE(outcomes.at(0).failure);
    return outcomes.at(0).result;
  }
  // Polls until the creator's connection snapshot satisfies the predicate (or 5 s pass).
  template <class P>
  Json wait_connection(TestClient& c, P predicate) {
    Json s;
    // 100 rounds of 50 ms give the 5 seconds, plus the time of the requests themselves. On a
    // timeout the last snapshot is returned without any failure, so callers check the value again.
    for (int i = 0; i < 100; ++i) {
      s = connection(c);
      if (predicate(s)) return s;
      std::this_thread::sleep_for(50ms);
    }
    return s;
  }
  fakes::FakeRelay relay_;
};

TEST_F(ReceiverControl, RelayEventsAreCountedExactlyOnceEndToEnd) {
  auto c = signed_in();
  ASSERT_TRUE(relay_.wait_accepted(1, 5s)) << "the first creator's receiver connects at once";
  const std::string key = c.get("/api/me").json()["overlay_key"];
  auto overlay = TestWebSocket::connect(port_, "/api/live/" + key);
  // Takes the first message off the socket before any frame is sent, which proves the overlay is
  // subscribed and will see the later updates.
  ASSERT_TRUE(overlay->read(2s));

  Json streak{{"giftName", "Rose"}, {"giftId", 5655}, {"giftType", 1}, {"groupId", "g7"},
              {"user", {{"uniqueId", "erin"}}}};
  std::vector<std::string> frames;
  // repeatCount is the running total of one streak, so only the increase counts: 1, 3, 3, 5 adds
  // 1, 2, 0 and 2, five roses in all. The second 3 also repeats the msgId gift-3.
  for (int total : {1, 3, 3, 5}) {
    Json g = streak;
    g["msgId"] = "gift-" + std::to_string(total);
    g["repeatCount"] = total;
    frames.push_back(frame("gift", g));
  }
  frames.push_back(frames.back());  // a redelivered message
  frames.push_back(frame("like", {{"msgId", "l1"}, {"likeCount", 250}}));
  frames.push_back(frame("follow", {{"user", {{"uniqueId", "erin"}, {"userId", 9}}}}));
  frames.push_back(frame("chat", {{"comment", "hi"}}));
  frames.push_back("{not json");
  // Sent last on purpose: it is the second rejected frame, so a snapshot with two rejections means
  // the frames before it have been handled too.
  frames.push_back(frame("gift", Json::object()));  // invalid payload
  relay_.send_all(frames);

  // Default rules: 5 roses +5, 250 likes +2, one follow -1.
  // Received: the eight like/follow/gift frames; rejected: the unreadable frame and the gift
  // without identity; the chat frame is not counted.
  auto s = wait_connection(c, [](const Json& s) { return s["rejected"] == 2; });
  // Four streak frames, one redelivery, the like, the follow and the gift without identity make
  // eight. A frame can therefore count as both received and rejected.
  EXPECT_EQ(s["received"], 8) << s.dump();
  EXPECT_EQ(s["applied"], 5) << s.dump();  // 1, 2, 2 of the streak, the like combo, the follow
  EXPECT_EQ(s["state"], "error") << "the last frame was refused";
  auto me = c.get("/api/me").json();
  EXPECT_EQ(me["target"], 30 + 5 + 2 - 1);
  EXPECT_EQ(me["likes"], 250);

  // The overlay saw the result without polling the HTTP routes.
  Json last;
  while (auto message = overlay->read(300ms)) last = Json::parse(*message);
  // The loop above keeps reading until 300 ms pass without a message, so last holds the newest
  // state. If nothing had arrived it would still be null and this comparison would fail.
  EXPECT_EQ(last["target"], 36);
  EXPECT_EQ(last["events"][0]["source"], "tikfinity");
}

// Another process holds the store's write lock past the receiver path's retries, then lets go:
// the frames that came meanwhile (more than the socket's read-ahead queue holds) stay on the
// open connection and each counts once, in order.
TEST_F(ReceiverControl, FramesTheStoreCannotTakeYetAreKeptAndCountedOnceInOrder) {
  auto c = signed_in();
  ASSERT_TRUE(relay_.wait_accepted(1, 5s));
  // The relay can accept the socket before the snapshot says connected, so the test waits for that
  // state before it blocks the store.
  ASSERT_EQ(wait_connection(c, [](const Json& s) { return s["state"] == "connected"; })["state"], "connected");

  // An open write transaction of another connection: every write waits for it, reads do not.
  db::Connection blocker(service_->core().database.file(), 5.0);
  // Assigning likes to itself changes no value but still takes the write lock, which is held until
  // the rollback below.
  blocker.exec("UPDATE users SET likes = likes");
  constexpr int kSteps = 100;
  std::vector<std::string> frames;
  for (int step = 1; step <= kSteps; ++step) {
    // All frames belong to one streak whose total grows by one, so each is worth exactly one rose
    // if it is applied in order and none is missing.
    frames.push_back(frame("gift", {{"giftName", "Rose"}, {"giftId", 5655}, {"giftType", 1}, {"groupId", "g9"},
                                    {"user", {{"uniqueId", "erin"}}}, {"msgId", "kept-" + std::to_string(step)},
                                    {"repeatCount", step}}));
  }
  relay_.send_all(frames);
  // The snapshot can still be fetched during the lock because reads do not wait for it. Seeing
  // this error proves that the receiver has given up at least one write before the lock is
  // released.
  auto s = wait_connection(c, [](const Json& j) { return j["last_error"] == "イベントを保存できません。再試行します。"; });
  ASSERT_EQ(s["last_error"], "イベントを保存できません。再試行します。") << s.dump();
  // Releases the write lock and leaves the data as it was, so the totals below come from the
  // frames alone.
  blocker.rollback();

  s = wait_connection(c, [](const Json& j) { return j["applied"] == kSteps; });
  EXPECT_EQ(s["applied"], kSteps) << s.dump();
  EXPECT_EQ(s["received"], kSteps) << s.dump();
  EXPECT_EQ(s["rejected"], 0) << s.dump();
  EXPECT_EQ(s["state"], "connected") << s.dump();
  EXPECT_EQ(relay_.accepted(), 1) << "the same connection throughout";
  db::Connection reader(service_->core().database.file(), 5.0);
  const auto log = reader.query("SELECT label FROM events WHERE kind = 'gift' ORDER BY id");
  ASSERT_EQ(log.size(), static_cast<std::size_t>(kSteps));
  // The label exposes gaps and reordering that a sum would hide: if step 8 were applied straight
  // after step 6, its increase would be 2 and the label would read ×2.
  for (const auto& row : log) EXPECT_EQ(row["label"], "ROSE ×1");
  EXPECT_EQ(c.get("/api/me").json()["target"], 30 + kSteps);
}

TEST_F(ReceiverControl, SelectionChangesFenceOldEvents) {
  auto c = signed_in();
  auto& control = service_->receivers();
  // A copy, not a live view: later changes to the stored selection leave it as it is, and that
  // makes it stale after the reset below.
  auto selection = *control.receiver_selection();
  const Json like{{"msgId", "x1"}, {"likeCount", 100}};
  EXPECT_EQ(apply_one(selection, "like", like, "tikfinity")["applied"], true);

  ASSERT_EQ(c.post("/api/reset", Json::object()).status, 200);
  // The msgId is new, so a refusal here cannot come from the duplicate check. The reset raised the
  // stored generation, and the copy still carries the old one.
  EXPECT_EQ(apply_one(selection, "like", Json{{"msgId", "x2"}, {"likeCount", 100}},
                                   "tikfinity"),
            service::not_applied("selection changed"));
  selection = *control.receiver_selection();
  // This time the selection is current but the event comes from a provider that is not the
  // selected one, which is refused with the same reason.
  EXPECT_EQ(apply_one(selection, "like", Json{{"msgId", "x3"}, {"likeCount", 100}},
                                   "tiktoklive"),
            service::not_applied("selection changed"));

  ASSERT_EQ(c.post("/api/connection/disconnect", Json::object()).status, 200);
  // Read again after the disconnect; with the old copy the answer would be about the changed
  // selection and not about being disabled.
  selection = *control.receiver_selection();
  EXPECT_FALSE(selection.enabled);
  EXPECT_EQ(apply_one(selection, "like", Json{{"msgId", "x4"}, {"likeCount", 100}},
                                   "tikfinity"),
            service::not_applied("disabled"));
  // x1 had added 1, the reset put the target back to 30, and the three refused likes added
  // nothing.
  EXPECT_EQ(c.get("/api/me").json()["target"], 30);
}

TEST_F(ReceiverControl, ASelectionChangedByAnyOtherConnectionFencesEventsAtOnce) {
  auto c = signed_in();
  auto& control = service_->receivers();
  const auto selection = *control.receiver_selection();
  EXPECT_EQ(apply_one(selection, "like", Json{{"msgId", "y1"}, {"likeCount", 100}}, "tikfinity")["applied"],
            true);
  // No route, no notice: the selection held in memory must still not outlive the stored one.
  {
    // The inner block closes this connection once its commit is done, so nothing of it is left
    // open when the next event is applied.
    db::Connection other(service_->core().database.file(), 5.0);
    other.exec("UPDATE receiver_settings SET generation = generation + 1 WHERE id = 1");
    other.commit();
  }
  EXPECT_EQ(apply_one(selection, "like", Json{{"msgId", "y2"}, {"likeCount", 100}}, "tikfinity"),
            service::not_applied("selection changed"));
  // Only y1 counted: 30 plus 1 for its 100 likes.
  EXPECT_EQ(c.get("/api/me").json()["target"], 31);
}

TEST_F(ReceiverControl, ABatchIsAppliedInOrderInOneUnitWithEachEventReportedAlone) {
  auto c = signed_in();
  auto& control = service_->receivers();
  auto selection = *control.receiver_selection();
  const std::vector<receivers::IncomingEvent> items = {
      relayed("like", Json{{"msgId", "b1"}, {"likeCount", 100}}),
      relayed("like", Json{{"msgId", "b1"}, {"likeCount", 100}}),  // the same message again, in the same batch
      relayed("gift", Json::object()),                             // nothing to identify it by
      relayed("like", Json{{"msgId", "b2"}, {"likeCount", 200}}),
  };
  const auto outcomes = control.apply_received(selection, items, "tikfinity");
  ASSERT_EQ(outcomes.size(), 4u);
  // A duplicate or an unidentifiable event is an ordinary result with applied false; failure stays
  // unset for it, and the events after it are still applied.
  for (const auto& outcome : outcomes) EXPECT_FALSE(outcome.failure);
  EXPECT_EQ(outcomes[0].result["applied"], true);
  EXPECT_EQ(outcomes[1].result["reason"], "duplicate");
  EXPECT_EQ(outcomes[2].result["applied"], false);
  EXPECT_EQ(outcomes[3].result["applied"], true);
  // b1 gives 1 and b2 gives 2, so 33. Had the repeated b1 counted, it would be 34.
  EXPECT_EQ(c.get("/api/me").json()["target"], 30 + 1 + 2);

  // After a reset the whole batch is fenced, as each event would be.
  ASSERT_EQ(c.post("/api/reset", Json::object()).status, 200);
  // selection dates from before the reset. b2 was already applied once, yet the expected reason is
  // the fence and not a duplicate.
  const auto fenced = control.apply_received(selection, std::span(&items[3], 1), "tikfinity");
  EXPECT_EQ(fenced.at(0).result, service::not_applied("selection changed"));
}

TEST_F(ReceiverControl, ConnectDisconnectAndLiveProfiles) {
  auto a = signed_in("a@example.com", "Alice");
  auto b = signed_in("b@example.com", "Bob");
  // Reads the selection afresh on each call, so the numbers below follow each change: disconnect
  // gives 2, Bob's connect 3, his new profile 4.
  auto generation = [&] { return service_->receivers().receiver_selection()->generation; };

  auto refused = b.post("/api/connection/connect", Json::object());
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["detail"], "別のプロフィールで受信中です。先にそちらで切断してください。");
  auto seen_by_b = connection(b);
  // Bob sees his own side only: the receiver is busy for Alice, but his snapshot says disconnected
  // and explains why in last_error.
  EXPECT_EQ(seen_by_b["state"], "disconnected");
  EXPECT_EQ(seen_by_b["owner"], false);
  EXPECT_EQ(seen_by_b["last_event"], nullptr);
  EXPECT_EQ(seen_by_b["last_error"], "別のプロフィールで受信中です。先にそちらで切断してください。");
  EXPECT_EQ(seen_by_b["source_label"], "TikFinity");
  EXPECT_EQ(b.post("/api/connection/pause", Json::object()).status, 404);

  ASSERT_EQ(a.post("/api/connection/disconnect", Json::object()).status, 200);
  EXPECT_EQ(generation(), 2);
  auto taken = b.post("/api/connection/connect", Json::object());
  ASSERT_EQ(taken.status, 200) << taken.body;
  EXPECT_EQ(taken.json()["owner"], true);
  EXPECT_EQ(generation(), 3);

  // Live profiles: the same profile again changes nothing; a new id switches receiving off.
  auto save = [&](const Json& body) { return b.post("/api/live-config", body); };
  EXPECT_EQ(save({{"provider", "tikfinity"}}).status, 200);
  EXPECT_EQ(generation(), 3);
  EXPECT_TRUE(service_->receivers().receiver_selection()->enabled);
  // Surrounding spaces and the leading @ are removed before the id is checked and stored, so the
  // later read returns the bare form.
  auto direct = save({{"provider", "tiktoklive"}, {"unique_id", " @streamer.jp_1 "}});
  ASSERT_EQ(direct.status, 200) << direct.body;
  EXPECT_EQ(direct.json()["unique_id"], "streamer.jp_1");
  EXPECT_EQ(direct.json()["source_label"], "TikTok LIVE（直接接続）");
  EXPECT_EQ(b.get("/api/live-config").json(),
            (Json{{"provider", "tiktoklive"}, {"unique_id", "streamer.jp_1"}}));
  EXPECT_EQ(generation(), 4);
  EXPECT_FALSE(service_->receivers().receiver_selection()->enabled);

  const std::pair<Json, std::string> refusals[] = {
      {{{"provider", "youtube"}}, "接続方式が無効です"},
      {{{"provider", "tiktoklive"}, {"unique_id", "user-name"}},
       "TikTokユーザーIDは@以降の英数字・ピリオド・アンダースコアで入力してください"},
  };
  for (const auto& [body, detail] : refusals) {
    auto r = save(body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["detail"], detail);
  }
  // An id of 81 characters is refused with 422, before the 400 rules about its content come into
  // play.
  EXPECT_EQ(save({{"provider", "tikfinity"}, {"unique_id", std::string(81, 'a')}}).status, 422);

  ASSERT_EQ(save({{"provider", "tiktoklive"}, {"unique_id", ""}}).status, 200);
  auto no_id = b.post("/api/connection/connect", Json::object());
  EXPECT_EQ(no_id.status, 400);
  EXPECT_EQ(no_id.json()["detail"], "TikTokユーザーIDを入力してください");
}

// The connection panel marks the field a refusal names; refusals about no single field have none.
TEST_F(ReceiverControl, RefusalsNameTheirField) {
  auto a = signed_in("a@example.com", "Alice");
  auto b = signed_in("b@example.com", "Bob");
  struct Case {
    std::string path;
    Json body;
    int status;
    const char* field;  // nullptr: no field member
  };
  // The rows run in order against the same two creators. Alice receives throughout, so the last
  // row shows that a missing id is reported ahead of the busy receiver, while the earlier connect,
  // made under Bob's initial profile, gets 409.
  const Case cases[] = {
      {"/api/live-config", {{"provider", "youtube"}}, 400, "provider"},
      {"/api/live-config", {{"provider", "tiktoklive"}, {"unique_id", "user-name"}}, 400, "unique_id"},
      {"/api/live-config", {{"provider", "tikfinity"}, {"unique_id", "a b"}}, 400, "unique_id"},
      {"/api/connection/connect", Json::object(), 409, nullptr},  // Alice receives
      {"/api/connection/pause", Json::object(), 404, nullptr},
      {"/api/live-config", {{"provider", "tiktoklive"}, {"unique_id", ""}}, 200, nullptr},
      {"/api/connection/connect", Json::object(), 400, "unique_id"},
  };
  for (const auto& c : cases) {
    auto r = b.post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.dump();
    if (c.status == 200) continue;
    const Json answer = r.json();
    EXPECT_TRUE(answer["detail"].is_string()) << r.body;
    if (c.field) {
      // value falls back to an empty text when the member is absent, so a missing field shows up
      // as a mismatch with the path and body printed.
      EXPECT_EQ(answer.value("field", ""), c.field) << c.path << " " << c.body.dump();
    } else {
      EXPECT_FALSE(answer.contains("field")) << c.path << " " << r.body;
    }
  }
}

}  // namespace
}  // namespace fragtide::testing
