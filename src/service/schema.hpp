#pragma once
#include "db/database.hpp"

namespace fragtide::service {

// Creates every table and index of the main database where missing, backfills receipts for
// logged events that predate them, then runs the migrations. Safe to run at every start: a second
// run changes nothing and an older database keeps its rows.
void init_db(const db::Database& database);
void migrate(const db::Database& database);

}  // namespace fragtide::service
