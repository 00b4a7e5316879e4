// The cloud side's SQL, as a deployer runs it, on a real PostgreSQL: a user reaches only their
// own rows, a stale version is the REST layer's 409 with code "40001", concurrent saves keep
// exactly one, and what the program saves comes back as the same settings.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <functional>
#include <thread>
#include <vector>

#include "cloud/cloud_client.hpp"
#include "cloud/cloud_settings.hpp"
#include "common/crypto.hpp"
#include "fakes/fake_cloud.hpp"
#include "support/temp_dir.hpp"
#include "cloud_sql/pg_server.hpp"
#include "common/json.hpp"

namespace fragtide::cloud {
namespace {

// These ids serve twice: as rows in auth.users and as the "sub" claim that begin_as() sets for a
// request.
const std::string kUserA = "11111111-1111-4111-8111-111111111111";
const std::string kUserB = "22222222-2222-4222-8222-222222222222";

// A file that cannot be opened yields an empty string. Connection::run() then throws, because an
// empty query is neither a finished command nor a set of rows, so a wrong path cannot pass for a
// deployment.
std::string read_file(const std::string& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// One database session that closes itself. The constructor throws when the login fails, and the
// handle is still released then, since conn is already built at that point.
struct Connection {
  explicit Connection(const std::string& info) : conn(PQconnectdb(info.c_str()), &PQfinish) {
    if (PQstatus(conn.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn.get()));
  }
  // Runs one or more statements; throws unless they all succeed.
  void run(const std::string& sql) {
    // PQexec stops at the first failing statement and returns the last result it reached, so one
    // status check covers a whole SQL file.
    Result r(PQexec(conn.get(), sql.c_str()), &PQclear);
    const auto s = PQresultStatus(r.get());
    if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK)
      throw std::runtime_error(PQresultErrorMessage(r.get()));
  }
  // Unlike run(), this does not throw: a refused statement is often what a test wants to see, so
  // the caller checks the result. It takes a single statement, with $1, $2 and so on filled from
  // params.
  Result query(const std::string& sql, std::vector<std::optional<std::string>> params = {}) {
    std::vector<const char*> values;
    // The pointers lead into params, which lives until the call returns. A nullopt becomes a null
    // pointer, which the server reads as SQL NULL, distinct from an empty string.
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    // No parameter types are given, so the server infers them, helped by casts such as $1::jsonb.
    // The final 0 asks for text results, which PQgetvalue can hand out as plain strings.
    return Result(PQexecParams(conn.get(), sql.c_str(), static_cast<int>(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0),
                  &PQclear);
  }
  // Opens a transaction acting as the signed-in user, as the REST layer does for each request.
  void begin_as(const std::optional<std::string>& uid) {
    // The role and the claims are local to this transaction. Commit or rollback brings the
    // connection back to its login role, so one connection can act for several users in turn.
    run("begin");
    if (uid) {
      run("set local role authenticated");
      run("select set_config('request.jwt.claims', '{\"sub\":\"" + *uid + "\",\"role\":\"authenticated\"}', true)");
    } else {
      run("set local role anon");
    }
  }
  // Makes a Connection movable but not copyable, so each session has one owner.
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn;
};

bool ok(const Result& r) {
  return PQresultStatus(r.get()) == PGRES_TUPLES_OK || PQresultStatus(r.get()) == PGRES_COMMAND_OK;
}
std::string sqlstate(const Result& r) {
  // The field is null when the result is not an error; the empty string then matches none of the
  // codes the tests look for.
  const char* s = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
  return s ? s : "";
}
// Reads the first column of the first row, which is where a call to one of the SQL functions puts
// its JSON.
Json value(const Result& r) { return Json::parse(PQgetvalue(r.get(), 0, 0)); }

// True when the result is the version conflict exactly as the REST layer passes it on.
bool is_conflict(const Result& r) {
  // The SQLSTATE alone does not tell a conflict: the code and the HTTP status travel as JSON in
  // the message and the detail, and both have to match.
  if (ok(r) || sqlstate(r) != "PGRST") return false;
  const Json message = Json::parse(PQresultErrorField(r.get(), PG_DIAG_MESSAGE_PRIMARY));
  const Json detail = Json::parse(PQresultErrorField(r.get(), PG_DIAG_MESSAGE_DETAIL));
  return message["code"] == "40001" && detail["status"] == 409;
}

// A full settings document that differs between calls only in its name. It yields four rule rows:
// like, follow and two gifts. It also holds a disabled gift without a gift_id, object members out
// of alphabetical order and Japanese text, so a round trip has to cope with these too.
Json document(const std::string& name) {
  Json doc = Json::parse(R"({
    "schema_version": 1,
    "config": {"name": "", "game": "APEX", "base_target": 40, "theme": "amber"},
    "rules": {"like": {"enabled": true, "step": 100, "action": "target_plus", "amount": 1},
              "follow": {"enabled": true, "action": "target_minus", "amount": 1},
              "gifts": [
                {"id": "rose", "name": "Rose", "gift_id": "5655", "enabled": true, "action": "target_plus", "amount": 1},
                {"id": "gg", "name": "GG", "enabled": false, "action": "kills_plus", "amount": 2}]},
    "gallery": {"theme": "cyber", "mode": "grid", "size": 96, "columns": 4, "show_effect": true,
                "cards": {"gg": {"order": 2, "zeta": 1, "alpha": "配信"}, "rose": {"label": "ばら"}},
                "align": "center", "animate": false}
  })");
  // The snapshot shows this name as profile.display_name, which is how the tests tell whose save
  // or which save is stored.
  doc["config"]["name"] = name;
  return doc;
}

// One server, deployed once, serves all tests of the suite. Each test starts with empty settings
// tables but finds both users in place. Tests act as a user through call(), snapshot() and save(),
// and as the login role through a plain Connection.
class CloudSql : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new testing::PgServer();
    Connection admin(server_->conninfo());
    // Keeps notices out of the test output, for instance those about objects that already exist in
    // the second deployment.
    admin.run("set client_min_messages = warning");
    // Has to run before the shipped files.
    admin.run(read_file(FRAGTIDE_CLOUD_SQL_STANDIN));
    admin.run(read_file(std::string(FRAGTIDE_CLOUD_SQL_DIR) + "/001_tables.sql"));
    admin.run(read_file(std::string(FRAGTIDE_CLOUD_SQL_DIR) + "/002_functions.sql"));
    // Deploying twice changes nothing (a deployer re-runs the files after an update).
    admin.run(read_file(std::string(FRAGTIDE_CLOUD_SQL_DIR) + "/001_tables.sql"));
    admin.run(read_file(std::string(FRAGTIDE_CLOUD_SQL_DIR) + "/002_functions.sql"));
    // Done with the login role, before any test acts as a signed-in user.
    admin.run("insert into auth.users (id, email) values ('" + kUserA + "', 'a@example.invalid'), ('" +
              kUserB + "', 'b@example.invalid')");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    Connection admin(server_->conninfo());
    // Leaves auth.users alone, since the users are inserted only once for the suite.
    admin.run("truncate public.mirvo_settings, public.mirvo_rules, public.mirvo_gallery_items");
  }

  Connection connect() { return Connection(server_->conninfo()); }

  // One request of the user: its own transaction, committed unless it failed.
  Result call(Connection& c, const std::string& uid, const std::string& sql,
              std::vector<std::optional<std::string>> params = {}) {
    // The result is a copy on the client side, so its rows and error fields stay readable after
    // the transaction ends. The rollback matters after a failure: until then the server refuses
    // further statements on this connection.
    c.begin_as(uid);
    Result r = c.query(sql, std::move(params));
    c.run(ok(r) ? "commit" : "rollback");
    return r;
  }
  Json snapshot(Connection& c, const std::string& uid) {
    // A read goes through the same role and claims as a save, so it shows what this user may see
    // and not what the tables hold.
    Result r = call(c, uid, "select public.mirvo_settings_snapshot()");
    EXPECT_TRUE(ok(r)) << PQresultErrorMessage(r.get());
    return value(r);
  }
  Result save(Connection& c, const std::string& uid, const Json& doc, std::optional<std::string> expected) {
    // Sends the document in its cloud form. An expected version of nullopt arrives as SQL NULL.
    return call(c, uid, "select public.mirvo_save_settings($1::jsonb, $2)",
                {to_cloud(doc).dump(), std::move(expected)});
  }

  static testing::PgServer* server_;
};

testing::PgServer* CloudSql::server_ = nullptr;

TEST_F(CloudSql, SavesOnlyAgainstTheCurrentVersionAndReturnsTheSameSettings) {
  Connection c = connect();
  // A user without rows still gets an answer: exists is false, version is null, and from_cloud()
  // makes no settings of it.
  const Json empty = snapshot(c, kUserA);
  EXPECT_EQ(empty["exists"], false);
  EXPECT_TRUE(empty["version"].is_null());
  EXPECT_FALSE(from_cloud(empty).has_value());

  // Nothing stored: a version that was expected is stale; null and "" both mean "none yet".
  EXPECT_TRUE(is_conflict(save(c, kUserA, document("Alice"), "some-version")));
  Result first = save(c, kUserA, document("Alice"), "");
  ASSERT_TRUE(ok(first)) << PQresultErrorMessage(first.get());
  const std::string v1 = value(first)["version"];

  const Json stored = snapshot(c, kUserA);
  EXPECT_EQ(stored["exists"], true);
  EXPECT_EQ(stored["version"], v1);
  const auto back = from_cloud(stored);
  ASSERT_TRUE(back.has_value());
  // The cloud keeps objects as jsonb, which does not keep member order; the settings and their
  // fingerprint's canonical form are the same.
  EXPECT_EQ(canonical_dump(*back), canonical_dump(validate(document("Alice"))));
  // Gifts are an array, whose order jsonb does keep, so it is checked apart from the canonical
  // comparison.
  EXPECT_EQ((*back)["rules"]["gifts"][0]["id"], "rose") << "gift order is kept";

  EXPECT_TRUE(is_conflict(save(c, kUserA, document("Alice2"), std::nullopt))) << "none expected, one stored";
  EXPECT_TRUE(is_conflict(save(c, kUserA, document("Alice2"), "")));
  // The refused saves before this changed nothing, so v1 is still the current version and is
  // accepted here.
  Result second = save(c, kUserA, document("Alice2"), v1);
  ASSERT_TRUE(ok(second));
  const std::string v2 = value(second)["version"];
  EXPECT_NE(v2, v1);
  EXPECT_TRUE(is_conflict(save(c, kUserA, document("Alice3"), v1))) << "stale version";
  // The stale save left both the name and the version of the second save in place.
  EXPECT_EQ(snapshot(c, kUserA)["profile"]["display_name"], "Alice2");
  EXPECT_EQ(snapshot(c, kUserA)["version"], v2);
}

TEST_F(CloudSql, UsersReachOnlyTheirOwnRows) {
  Connection c = connect();
  // Gives user A rows first; without them the zero counts below would prove nothing.
  ASSERT_TRUE(ok(save(c, kUserA, document("Alice"), std::nullopt)));

  EXPECT_EQ(snapshot(c, kUserB)["exists"], false);
  for (const char* table : {"mirvo_settings", "mirvo_rules", "mirvo_gallery_items"}) {
    // Rows of other users are filtered out silently: the statement succeeds and counts zero
    // instead of failing.
    Result seen = call(c, kUserB, std::string("select count(*) from public.") + table);
    ASSERT_TRUE(ok(seen));
    EXPECT_STREQ(PQgetvalue(seen.get(), 0, 0), "0") << table;
    // Sets the column to itself, so it would touch each row that B can reach without changing a
    // value. The ASSERT that follows shows that the update itself is permitted and merely finds no
    // rows.
    Result changed = call(c, kUserB, std::string("update public.") + table + " set user_id = user_id");
    ASSERT_TRUE(ok(changed));
    EXPECT_STREQ(PQcmdTuples(changed.get()), "0") << table;
    Result removed = call(c, kUserB, std::string("delete from public.") + table);
    EXPECT_STREQ(PQcmdTuples(removed.get()), "0") << table;
  }
  // An insert has no existing row to hide, so here the attempt fails with an error. B does hold
  // the INSERT right on the table; it is the foreign user_id that gets the row refused, with 42501
  // (insufficient privilege).
  Result forged = call(c, kUserB,
                       "insert into public.mirvo_rules values ('" + kUserA +
                           "', 99, 'gift', 'x', 1, 'target_plus', 1, true, 'x')");
  EXPECT_EQ(sqlstate(forged), "42501");

  // B's own save leaves A's settings alone.
  ASSERT_TRUE(ok(save(c, kUserB, document("Bob"), std::nullopt)));
  EXPECT_EQ(snapshot(c, kUserA)["profile"]["display_name"], "Alice");
  // Like, follow and two gifts: B's save neither removed rules from A nor added any.
  EXPECT_EQ(snapshot(c, kUserA)["rules"].size(), 4u);

  // Without a signed-in user nothing runs.
  c.begin_as(std::nullopt);
  Result anon = c.query("select public.mirvo_settings_snapshot()");
  EXPECT_EQ(sqlstate(anon), "42501");
  // The failed statement aborted the transaction, so the next check needs one of its own.
  // Otherwise it would fail for that reason and not with 42501.
  c.run("rollback");
  c.begin_as(std::nullopt);
  Result anon_read = c.query("select count(*) from public.mirvo_settings");
  EXPECT_EQ(sqlstate(anon_read), "42501");
  c.run("rollback");
}

TEST_F(CloudSql, TheRequestRolesKeepNoDefaultRightsBeyondThoseGranted) {
  Connection admin = connect();
  // Asks the server's privilege catalogue instead of trying each statement, so it covers rights
  // that the other tests never exercise. The answer is a boolean in text form, "t" or "f".
  const auto has = [&](const std::string& role, const std::string& table, const std::string& right) {
    Result r = admin.query("select has_table_privilege($1, $2, $3)", {role, "public." + table, right});
    EXPECT_TRUE(ok(r)) << PQresultErrorMessage(r.get());
    return std::string(PQgetvalue(r.get(), 0, 0)) == "t";
  };
  for (const char* table : {"mirvo_settings", "mirvo_rules", "mirvo_gallery_items"}) {
    // The signed-in role needs these four, and row-level security then narrows them to the user's
    // own rows. The anonymous role gets none of them.
    for (const char* right : {"SELECT", "INSERT", "UPDATE", "DELETE"}) {
      EXPECT_TRUE(has("authenticated", table, right)) << table << " " << right;
      EXPECT_FALSE(has("anon", table, right)) << table << " " << right;
    }
    for (const char* right : {"TRUNCATE", "REFERENCES", "TRIGGER"}) {
      EXPECT_FALSE(has("authenticated", table, right)) << table << " " << right;
      EXPECT_FALSE(has("anon", table, right)) << table << " " << right;
    }
  }
  // TRUNCATE is not governed by row-level security: with it, any user could empty every table.
  Connection c = connect();
  ASSERT_TRUE(ok(save(c, kUserA, document("Alice"), std::nullopt)));
  // Tries the statement for real as user B, while A has rows to lose.
  for (const char* table : {"mirvo_settings", "mirvo_rules", "mirvo_gallery_items"})
    EXPECT_EQ(sqlstate(call(c, kUserB, std::string("truncate public.") + table)), "42501") << table;
  EXPECT_EQ(snapshot(c, kUserA)["profile"]["display_name"], "Alice");
}

TEST_F(CloudSql, StoredJsonIsBoundedByWhatTheProgramCanReadBack) {
  Connection c = connect();
  // One card may carry members of its own; the largest document the program can read back still
  // saves.
  Json fits = document("Alice");
  // One card member of a million characters has to save and come back unchanged, while the same
  // member with 1,100,000 is refused further down. The bound therefore lies between the two.
  fits["gallery"]["cards"]["gg"]["note"] = std::string(1000000, 'x');
  Result saved = save(c, kUserA, fits, std::nullopt);
  ASSERT_TRUE(ok(saved)) << PQresultErrorMessage(saved.get());
  const std::string version = value(saved)["version"];
  EXPECT_EQ(canonical_dump(*from_cloud(snapshot(c, kUserA))), canonical_dump(validate(fits)));

  Json too_large = fits;
  too_large["gallery"]["cards"]["gg"]["note"] = std::string(1100000, 'x');
  // Passes the current version, so the size is the only reason left to refuse. That must not look
  // like a conflict, which would tell the client that somebody else had saved.
  Result refused = save(c, kUserA, too_large, version);
  EXPECT_FALSE(ok(refused));
  EXPECT_FALSE(is_conflict(refused));
  // The save is all or nothing: the version is still the one from before the refused call.
  EXPECT_EQ(snapshot(c, kUserA)["version"], version) << "nothing of it was stored";

  // Written straight into the tables, past the procedure, the columns still hold their bound.
  const std::string big = Json{{"blob", std::string(1100000, 'x')}}.dump();
  // Needs no WHERE clause, as row-level security limits it to A's row. That row has to exist for
  // the check to run at all; 23514 is a check violation.
  Result settings = call(c, kUserA, "update public.mirvo_settings set settings = $1::jsonb", {big});
  EXPECT_EQ(sqlstate(settings), "23514");
  // Uses A's own id, so the row check lets it through and the column's bound is what refuses it.
  Result style = call(c, kUserA,
                      "insert into public.mirvo_gallery_items values ($1, 99, 'x', '', '', 0, $2::jsonb)",
                      {kUserA, big});
  EXPECT_EQ(sqlstate(style), "23514");
}

// Two saves overlap on purpose: the first keeps its transaction open, the second is seen waiting
// on a lock, and only then does the first commit. The second must end as a conflict, with none of
// its rows stored.
TEST_F(CloudSql, ConcurrentSavesKeepExactlyOne) {
  struct Case {
    const char* what;
    bool stored_before;
  };
  for (const Case& k : {Case{"two first saves", false}, Case{"two saves of the same version", true}}) {
    // Empties the tables again, because both cases run within one test and the second must not
    // find the rows of the first.
    SetUp();
    // Each open transaction needs a connection of its own, and so does the watcher, which has to
    // keep querying while the second one is blocked.
    Connection first = connect();
    Connection second = connect();
    Connection watcher = connect();
    std::optional<std::string> expected;
    // Both saves then expect this same version. In the other case both expect none.
    if (k.stored_before) expected = value(save(first, kUserA, document("Base"), std::nullopt))["version"].get<std::string>();

    // Not done through call(), which would commit at once.
    first.begin_as(kUserA);
    Result won = first.query("select public.mirvo_save_settings($1::jsonb, $2)",
                             {to_cloud(document("First")).dump(), expected});
    ASSERT_TRUE(ok(won)) << k.what << PQresultErrorMessage(won.get());

    // The second save starts while the first is open, and must wait for it.
    second.begin_as(kUserA);
    // Kept in a named variable because values holds only a pointer into it.
    const std::string doc = to_cloud(document("Second")).dump();
    const char* values[] = {doc.c_str(), expected ? expected->c_str() : nullptr};
    // Sent without waiting for the answer. A blocking call would never return, since the commit
    // that it waits for comes from this same thread.
    ASSERT_EQ(PQsendQueryParams(second.conn.get(), "select public.mirvo_save_settings($1::jsonb, $2)", 2,
                                nullptr, values, nullptr, nullptr, 0), 1);
    bool waiting = false;
    // Polls up to 200 times with 25 ms between tries, so it gives up after about 5 seconds plus
    // the time of the queries. The watcher has no transaction open, so each query sees fresh
    // activity data.
    for (int i = 0; i < 200 && !waiting; ++i) {
      Result w = watcher.query("select count(*) from pg_stat_activity where wait_event_type = 'Lock'");
      waiting = std::string(PQgetvalue(w.get(), 0, 0)) != "0";
      if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(waiting) << k.what << ": the second save did not wait for the first";
    // Ends the wait of the second save, which now finds a version other than the one it expected.
    first.run("commit");

    // Blocks until the second save has its answer. The results have to be read until PQgetResult
    // returns null, or the connection would not accept the rollback below.
    Result lost(PQgetResult(second.conn.get()), &PQclear);
    while (PGresult* rest = PQgetResult(second.conn.get())) PQclear(rest);
    EXPECT_TRUE(is_conflict(lost)) << k.what << ": " << PQresultErrorMessage(lost.get());
    second.run("rollback");

    const Json now = snapshot(watcher, kUserA);
    EXPECT_EQ(now["version"], value(won)["version"]) << k.what;
    EXPECT_EQ(now["profile"]["display_name"], "First") << k.what;
    // A mix of both saves could leave up to eight rows, four from each.
    EXPECT_EQ(now["rules"].size(), 4u) << k.what << ": rows of one save only";
  }
}

// The in-process fake that the client tests use and the shipped SQL answer the same sequence of
// saves alike: which are taken, which are conflicts, and what the snapshot then holds.
TEST_F(CloudSql, TheFakeCloudAgreesWithTheSql) {
  // What a step passes as the expected version: null, the empty string, the version of the latest
  // or the first successful save of this run, or one that was never issued.
  enum class Expect { none, empty, last, first, bogus };
  struct Step {
    Expect expect;
    const char* name;
  };
  const std::vector<Step> steps = {
      {Expect::first, "A"}, {Expect::empty, "B"}, {Expect::none, "C"}, {Expect::none, "D"},
      {Expect::empty, "E"}, {Expect::last, "F"},  {Expect::first, "G"}, {Expect::bogus, "H"},
      {Expect::last, "I"},  {Expect::last, "J"}};

  // Runs the steps through `save` (nullopt: a conflict), returns what happened and the snapshot.
  using Save = std::function<std::optional<std::string>(const Json& document, const Json& expected)>;
  // Keeps first and last local to each run, so the versions of one side never reach the other.
  auto play = [&](const Save& save_one) {
    std::vector<std::string> outcomes;
    std::string first, last;
    for (const Step& step : steps) {
      Json expected = nullptr;
      switch (step.expect) {
        case Expect::none: break;
        case Expect::empty: expected = ""; break;
        case Expect::last: expected = last; break;
        // Before a save has succeeded there is no first version, so a made-up one is sent, which
        // has to be a conflict.
        case Expect::first: expected = first.empty() ? "never-saved" : first; break;
        case Expect::bogus: expected = "bogus"; break;
      }
      const auto version = save_one(to_cloud(document(std::string("Name") + step.name)), expected);
      // Records the step's name and not its version, since the two sides issue versions of their
      // own and the lists are compared as they are.
      outcomes.push_back(version ? std::string("saved ") + step.name : std::string("conflict ") + step.name);
      if (version) {
        if (first.empty()) first = *version;
        last = *version;
      }
    }
    return outcomes;
  };

  Connection c = connect();
  const auto sql_outcomes = play([&](const Json& doc, const Json& expected) -> std::optional<std::string> {
    Result r = call(c, kUserA, "select public.mirvo_save_settings($1::jsonb, $2)",
                    {doc.dump(), expected.is_null() ? std::nullopt : std::optional<std::string>(expected.get<std::string>())});
    if (ok(r)) return value(r)["version"].get<std::string>();
    // A save that fails for another reason would otherwise be recorded as a conflict and hide a
    // real error.
    EXPECT_TRUE(is_conflict(r)) << PQresultErrorMessage(r.get());
    return std::nullopt;
  });
  Json sql_snapshot = snapshot(c, kUserA);

  fakes::FakeCloud cloud;
  // Declared before the vault and the client, so the directory is removed only after both are
  // gone.
  testing::TempDir dir;
  auto vault = std::make_shared<TokenVault>(dir.path() / "cloud_tokens",
                                            platform::user_data_protection(dir.path() / "protection.key"));
  CloudClient client(CloudConfig{cloud.url(), fakes::FakeCloud::kKey, cloud.ca_file().string(), {cloud.connect_to()}},
                     vault);
  const std::string uid = cloud.add_user("a@example.com", "password1", true);
  const std::string key = crypto::sha256_hex("token");
  // Files the result of the login under the key that the later save and snapshot calls name.
  client.store(key, client.login("a@example.com", "password1").second);
  const auto fake_outcomes = play([&](const Json& doc, const Json& expected) -> std::optional<std::string> {
    try {
      // The client reports a refusal by throwing, so it is turned into nullopt to match the SQL
      // side.
      return client.save(key, uid, doc, expected)["version"].get<std::string>();
    } catch (const CloudError& e) {
      EXPECT_EQ(e.status(), 409);
      return std::nullopt;
    }
  });
  Json fake_snapshot = client.snapshot(key, uid);

  EXPECT_EQ(fake_outcomes, sql_outcomes);
  // Versions differ between the two sides even when the stored settings agree, so they are left
  // out of the comparison.
  for (Json* s : {&sql_snapshot, &fake_snapshot}) s->erase("version");
  EXPECT_EQ(canonical_dump(fake_snapshot), canonical_dump(sql_snapshot));
  // Guards against both sides agreeing on a wrong result: the last step has to be the one stored.
  EXPECT_EQ(sql_snapshot["profile"]["display_name"], "NameJ");
}

}  // namespace
}  // namespace fragtide::cloud
