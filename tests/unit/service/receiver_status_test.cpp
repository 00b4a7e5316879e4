// The connection status a creator sees, from the receiver's own status and the selection.
#include "service/receiver_status.hpp"

#include <gtest/gtest.h>

namespace fragtide::service {
namespace {

// The direct receiver's status while it is connected and has taken in an event.
Json direct_status() {
  // Each case starts from this connected, live, error-free status, so a difference in the result
  // comes from the selection and the profile.
  return Json{{"state", "connected"},  {"live_state", "live"},     {"last_error", ""},
              {"retry_in", 0},         {"received", 3},           {"room_id", "7001"},
              {"last_event", {{"kind", "like"}}}, {"label", "接続中"}, {"live_label", "配信中"}};
}

// The last argument, 7, is the creator asking, and it is matched with the first member of the
// selection. With 7 and the switch on, the receiver's own state stands. With 8, owner is false and
// the state reads disconnected, although enabled still follows the selection and stays true.
TEST(ConnectionStatus, TellsTheReceiverStatusFromTheCreatorsSideOfTheSelection) {
  const Json direct{{"provider", "tiktoklive"}, {"unique_id", "alice"}};
  const Json relay{{"provider", "tikfinity"}, {"unique_id", ""}};
  struct Case {
    const char* name;
    std::optional<receivers::Selection> selection;
    const Json& profile;
    const char* state;
    const char* last_error;
    bool owner, enabled, last_event_kept;
  };
  const Case cases[] = {
      {"receiving", receivers::Selection{7, true, 2, ""}, direct, "connected", "", true, true, true},
      {"another profile receives", receivers::Selection{8, true, 2, ""}, direct, "disconnected",
       "別のプロフィールで受信中です。先にそちらで切断してください。", false, true, false},
      {"switched off", receivers::Selection{7, false, 3, ""}, relay, "disconnected", "", true, false, true},
      {"no selection yet", std::nullopt, relay, "disconnected", "", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json status = direct_status();
    // A non-empty error is put in for every case, so the empty last_error expected when switched
    // off or unselected shows that the receiver's own text was replaced, not merely absent.
    status["last_error"] = "TikTok接続を確認できません（ConnectTimeout）。再試行します。";
    const Json s = connection_status(status, c.profile, c.selection, 7);
    EXPECT_EQ(s["state"], c.state);
    EXPECT_EQ(s["owner"], c.owner);
    EXPECT_EQ(s["enabled"], c.enabled);
    EXPECT_EQ(s["provider"], c.profile["provider"]);
    EXPECT_EQ(s["unique_id"], c.profile["unique_id"]);
    EXPECT_EQ(s["source_label"], c.profile["provider"] == "tiktoklive" ? "TikTok LIVE（直接接続）" : "TikFinity");
    EXPECT_EQ(s["last_event"].is_null(), !c.last_event_kept);
    if (std::string_view(c.state) == "disconnected") {
      EXPECT_EQ(s["label"], "未接続");
      EXPECT_EQ(s["last_error"], c.last_error);
    } else {
      EXPECT_EQ(s["last_error"], status["last_error"]);  // the receiver's own status stands
    }
    // The live fields depend on the selection being enabled, not on who owns it: the row with
    // profile 8 is disconnected yet still reports live.
    const bool off = !c.selection || !c.selection->enabled;
    EXPECT_EQ(s["live_state"], off ? "unknown" : "live");
    EXPECT_EQ(s["live_label"], off ? "配信状態未確認" : "配信中");
  }
}

}  // namespace
}  // namespace fragtide::service
