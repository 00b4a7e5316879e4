#pragma once
// The gift notice queue: per creator, the notice settings document and a short list of notices
// that the notice window and the browser output show. Every operation works on a connection the
// caller passes in and leaves committing to the caller, so a notice queued by event processing
// is stored exactly when its event is. Times are wall-clock seconds with fraction, handed in by
// the caller (its clock), so merges and expiries can be tested without waiting.
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "common/errors.hpp"
#include "db/database.hpp"
#include "service/seams/notice_sink.hpp"

namespace fragtide::notices {

// Repeated gifts of one sender within this many seconds grow one notice.
inline constexpr double kMergeWindowSeconds = 2.0;
// Notices kept per creator; older ones are pruned on every enqueue.
inline constexpr std::int64_t kKeptNotices = 500;
// Notices listed in the private history.
inline constexpr std::int64_t kHistoryLength = 50;

inline constexpr std::size_t kGiftIdMax = 32;
inline constexpr std::size_t kNameMax = 100;
inline constexpr std::size_t kSenderMax = 120;

inline constexpr const char* kUnknownGiftName = "名前不明のギフト";
inline constexpr const char* kUnknownSender = "送信者不明";

// The full settings document with every member at its default, in the stored member order.
const Json& defaults();

// Remembers which creators' stored settings could not be read, so that each fault is logged once
// per process rather than on every gift. Safe to use from any thread.
class SettingsFaults {
 public:
  // Logs the fault the first time it is reported for this creator.
  void report(std::int64_t owner);
  bool reported(std::int64_t owner) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::int64_t> reported_;
};

// The merged settings of a creator and whether the stored text could be used as it is.
struct SettingsRead {
  Json settings;
  // False when the stored text is not a JSON object or a member has the wrong type; the
  // unusable part then takes its default.
  bool intact = true;
};

// Creates the settings and notice tables and their index when absent; adds sender_key to a
// notice table made before it existed.
void init(db::Connection& c);

// The defaults overlaid member by member with a stored document. Members of the wrong type keep
// their default; text that is not a JSON object gives the defaults. Never throws.
SettingsRead merge_settings(std::string_view stored);

// The creator's merged settings (the defaults when nothing is stored). A fault in the stored
// text is reported to `faults` when given.
SettingsRead read_settings(db::Connection& c, std::int64_t owner, SettingsFaults* faults = nullptr);
Json settings(db::Connection& c, std::int64_t owner, SettingsFaults* faults = nullptr);

// Stores the document as the creator's settings, replacing an earlier one.
void save(db::Connection& c, std::int64_t owner, const Json& value);

// Ends every notice of the creator at once (notices switched off).
void expire_all(db::Connection& c, std::int64_t owner);

// Queues the gift as a new notice or merges it into the sender's recent notice of the same gift
// and source; prunes the creator's notices to the newest 500. Returns the notice id, or nothing
// when the settings let no notice through (off, filtered, below the diamond threshold, count 0).
// An unreadable settings text counts as the defaults (reported to `faults`); store failures
// propagate.
std::optional<std::int64_t> enqueue(db::Connection& c, const service::GiftNotice& notice, double now,
                                    SettingsFaults* faults = nullptr);

// {settings, active, history}. Active: the notices still running at `now` and updated after
// `since`, newest update first, at most max_visible, and only while notices are on (and, for the
// public view, shown to the stream). History: the newest 50 notices, private view only.
Json snapshot(db::Connection& c, std::int64_t owner, bool is_public, double since, double now,
              SettingsFaults* faults = nullptr);

}  // namespace fragtide::notices
