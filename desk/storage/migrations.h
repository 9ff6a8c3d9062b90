// The schema, one step per version; a database is brought up to the last
// step at start. Steps are only ever added, never changed.
#pragma once

#include <string_view>

namespace zq::desk {

inline constexpr std::string_view sqliteMigrations[] = {
    // 1: requests and their pre-flight findings. A code is unique among open
    // requests only: closed ones keep theirs, for the record.
    R"sql(
CREATE TABLE requests (
  id INTEGER PRIMARY KEY,
  code TEXT NOT NULL,
  customer TEXT NOT NULL,
  state TEXT NOT NULL,
  rustdesk_id TEXT NOT NULL DEFAULT '',
  platform TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  changed_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX requests_open_code ON requests(code) WHERE state IN ('ready', 'connected');
CREATE INDEX requests_code ON requests(code, id);
CREATE TABLE checks (
  request_id INTEGER NOT NULL REFERENCES requests(id),
  name TEXT NOT NULL,
  value TEXT NOT NULL,
  saved_at INTEGER NOT NULL,
  PRIMARY KEY (request_id, name)
);
)sql",
    // 2: the technicians' side: accounts, their sessions (by the token's
    // hash only), the record of who did what, and who took a request.
    R"sql(
ALTER TABLE requests ADD COLUMN note TEXT NOT NULL DEFAULT '';
ALTER TABLE requests ADD COLUMN taken_by INTEGER NOT NULL DEFAULT 0;
CREATE INDEX requests_open ON requests(state, id) WHERE state IN ('ready', 'connected');
CREATE TABLE accounts (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  display_name TEXT NOT NULL,
  role TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  active INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE sessions (
  token_hash TEXT PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  address TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  last_seen_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE INDEX sessions_account ON sessions(account_id);
CREATE TABLE audit (
  id INTEGER PRIMARY KEY,
  at INTEGER NOT NULL,
  account_id INTEGER NOT NULL,
  actor TEXT NOT NULL,
  action TEXT NOT NULL,
  request_id INTEGER NOT NULL,
  code TEXT NOT NULL,
  address TEXT NOT NULL,
  detail TEXT NOT NULL
);
CREATE INDEX audit_request ON audit(request_id, id);
CREATE INDEX audit_at ON audit(at, id);
)sql",
};

}  // namespace zq::desk
